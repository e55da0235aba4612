// summarize and attachments on any text: they never fail, they find the same
// attachments in the same order, each of the size summarize reports, and no
// more than the parts they may look at.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "tavro/message.h"
#include "tests/fuzz/check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view msg(reinterpret_cast<const char*>(data), size);
  const tavro::MessageSummary s = tavro::summarize(msg);
  const std::vector<tavro::Attachment> a = tavro::attachments(msg);
  FUZZ_CHECK(s.attachments.size() == a.size(), "both find the same attachments");
  FUZZ_CHECK(a.size() <= static_cast<size_t>(tavro::kMaxParts), "no more than the parts looked at");
  for (size_t i = 0; i < a.size(); ++i) {
    FUZZ_CHECK(a[i].data.size() == s.attachments[i].size, "the size is that of the bytes");
    FUZZ_CHECK(a[i].fileName == s.attachments[i].fileName, "the same name");
    FUZZ_CHECK(a[i].contentType == s.attachments[i].contentType, "the same type");
  }
  return 0;
}
