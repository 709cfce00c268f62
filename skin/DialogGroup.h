// Groups of controls inside a dialog: a group runs from a control that starts one to the
// control before the next group start, in the order the controls were created.
#ifndef KNBT_SKIN_DIALOGGROUP_H
#define KNBT_SKIN_DIALOGGROUP_H

#include <QList>

class QWidget;

namespace knbt {

// Marks `control` as the first control of a new group (or clears that mark).
void SetDialogGroupStart(QWidget* control, bool start = true);

// The other members of `control`'s group that are not hidden and not disabled, in creation
// order starting after `control` and wrapping around.
QList<QWidget*> OtherDialogGroupMembers(QWidget* control);

} // namespace knbt

#endif
