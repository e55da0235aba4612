// summarize and attachments on any text (its repeats expanded, repeats.h):
// they never fail, they find the same attachments in the same order, each of
// the size summarize reports, no more than the parts they may look at, and
// they say the same of what they left out.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "tavro/message.h"
#include "tests/fuzz/check.h"
#include "tests/fuzz/repeats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text =
      tavro::fuzz::expandRepeats(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string_view msg = text;
  const tavro::MessageSummary s = tavro::summarize(msg);
  tavro::Unread unread;
  const std::vector<tavro::Attachment> a = tavro::attachments(msg, unread);
  FUZZ_CHECK(s.attachments.size() == a.size(), "both find the same attachments");
  FUZZ_CHECK(a.size() <= static_cast<size_t>(tavro::kMaxParts), "no more than the parts looked at");
  for (size_t i = 0; i < a.size(); ++i) {
    FUZZ_CHECK(a[i].data.size() == s.attachments[i].size, "the size is that of the bytes");
    FUZZ_CHECK(a[i].fileName == s.attachments[i].fileName, "the same name");
    FUZZ_CHECK(a[i].contentType == s.attachments[i].contentType, "the same type");
  }
  FUZZ_CHECK(s.unread.parts == unread.parts && s.unread.nested == unread.nested &&
                 s.unread.bytes == unread.bytes,
             "both leave out the same");
  FUZZ_CHECK(unread.bytes <= msg.size(), "no more left unread than there is");
  return 0;
}
