/*
 * Stores the group-start mark as a dynamic property on each control. A control's group is found by
 * walking its parent's child widgets, leaving out top-level windows.
 */
#include "skin/DialogGroup.h"

#include <QVariant>
#include <QWidget>

namespace knbt {

namespace {

constexpr const char kGroupStartProperty[] = "knbtDialogGroupStart";

bool StartsGroup(const QWidget* w)
{
    return w->property(kGroupStartProperty).toBool();
}

} // namespace

void SetDialogGroupStart(QWidget* control, bool start)
{
    control->setProperty(kGroupStartProperty, start);
}

QList<QWidget*> OtherDialogGroupMembers(QWidget* control)
{
    QWidget* parent = control->parentWidget();
    if (!parent) return {};
    QList<QWidget*> siblings;
    for (QObject* child : parent->children())
        if (child->isWidgetType() && !static_cast<QWidget*>(child)->isWindow())
            siblings.append(static_cast<QWidget*>(child));

    const qsizetype self = siblings.indexOf(control);
    qsizetype first = self;
    while (first > 0 && !StartsGroup(siblings[first])) --first;
    qsizetype end = self + 1;
    while (end < siblings.size() && !StartsGroup(siblings[end])) ++end;

    // Only controls that are shown and enabled take part, as in a dialog's own group walk.
    QList<QWidget*> members;
    const qsizetype count = end - first;
    for (qsizetype i = 1; i < count; ++i) {
        // Indices wrap inside the group so that the walk begins just after the control. Example:
        // siblings A (start), B, C, D (start) with control C give first 0, end 3 and count 3, so
        // the walk visits A and then B.
        QWidget* w = siblings[first + (self - first + i) % count];
        // isHidden is true only for controls hidden explicitly, so controls of a dialog that has
        // not been shown yet still take part.
        if (!w->isHidden() && w->isEnabledTo(parent)) members.append(w);
    }
    return members;
}

} // namespace knbt
