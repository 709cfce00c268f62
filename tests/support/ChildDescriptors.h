// A program that this program starts gets standard input, output and error only. Tests check it
// with descriptors that a careless start would pass on, and a stand-in child that writes down
// what it holds.
#ifndef KNBT_TESTS_SUPPORT_CHILDDESCRIPTORS_H
#define KNBT_TESTS_SUPPORT_CHILDDESCRIPTORS_H

#include <string>
#include <vector>

namespace knbt::test {

// A socket and a pipe of this process that are not close-on-exec, while the object lives.
class InheritableDescriptors {
public:
    InheritableDescriptors();
    ~InheritableDescriptors();
    InheritableDescriptors(const InheritableDescriptors&) = delete;
    InheritableDescriptors& operator=(const InheritableDescriptors&) = delete;

    // Whether all of them are still open here and still not close-on-exec: starting a child
    // must not change this process's own descriptors.
    bool Unchanged() const;

private:
    int fds_[3] = {-1, -1, -1};
};

// Writes an executable shell script to `script` that writes its arguments, one per line, to
// `script + ".args"`, then what its listing program holds (`ls -ln /proc/self/fd`) to
// `script + ".fds"`. Each file appears whole, the listing last.
void WriteDescriptorLister(const std::string& script);

// The descriptors in such a listing other than 0, 1, 2 and the folder the listing read, as
// "<number> -> <target>".
std::vector<std::string> ExtraDescriptors(const std::string& listing);

} // namespace knbt::test

#endif
