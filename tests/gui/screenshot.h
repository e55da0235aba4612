// Pictures of the windows against the reference pictures kept beside the
// tests. A picture matches when it has the reference's size and few of its
// pixels differ by more than a little in any channel: font rendering may
// differ that much between machines, a misplaced or missing control more.
//
// With TAVRO_UPDATE_REFERENCES=1 in the environment, or --update-references
// on the test's command line, the pictures become the references instead.
#pragma once

#include <QImage>

#include <string>

namespace tavro::testing {

// Empty when `actual` matches the reference `name`.png; otherwise what
// differs, with the paths of the actual picture and of a picture of the
// differences written under the test's output folder.
std::string compareWithReference(const QImage& actual, const std::string& name);

}  // namespace tavro::testing
