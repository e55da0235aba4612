// A small dual object for exercising the component runtime without the engine.
//
//   Describe(text String, count Variant = 25, flag Variant = False, extra Variant
//            optional, no default) -> String
//   Append(target String, suffix String): target &= suffix
//   Bump(n Variant): n = n + 1
//   Fail(kind Int32): 1 throws tavro::Error 53, 2 a std::runtime_error
#pragma once

#include <span>
#include <stdexcept>
#include <vector>

#include "component/dispatch.h"
#include "component/object.h"
#include "tavro/error.h"

namespace tavro::testing {

inline constexpr DispId kDescribe = 0x60030000, kAppend = 0x60030001, kBump = 0x60030002,
                        kFail = 0x60030010;

inline const ParamDesc kDescribeParams[] = {
    {"text", ParamKind::String},
    {"count", ParamKind::Variant, true, Variant(int16_t{25})},
    {"flag", ParamKind::Variant, true, Variant(false)},
    {"extra", ParamKind::Variant, true},
};
inline const ParamDesc kAppendParams[] = {{"target", ParamKind::String},
                                          {"suffix", ParamKind::String}};
inline const ParamDesc kBumpParams[] = {{"n", ParamKind::Variant}};
inline const ParamDesc kFailParams[] = {{"kind", ParamKind::Int32}};
inline const FuncDesc kTestFuncs[] = {
    {kDescribe, "Describe", 7, kDescribeParams, ParamKind::String},
    {kAppend, "Append", 8, kAppendParams, ParamKind::None},
    {kBump, "Bump", 9, kBumpParams, ParamKind::None},
    {kFail, "Fail", 10, kFailParams, ParamKind::None},
};
inline const InterfaceDesc kTestInterface{{0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}},
                                          "_Test", true, true, true, kTestFuncs};

class TestObject final : public com::Object<TestObject, com::Dispatch<TestObject, IDispatch>> {
 public:
  static constexpr Guid kInterfaces[] = {IID_IUnknown, IID_IDispatch};
  static inline int destroyed = 0;

  explicit TestObject(com::Lifetime lifetime = com::Lifetime::Heap) : Object(lifetime) {}
  ~TestObject() { ++destroyed; }

  static const InterfaceDesc& description() { return kTestInterface; }

  Variant call(const FuncDesc& f, std::span<Variant* const> args) {
    ++calls;
    received.clear();
    for (Variant* a : args) received.push_back(*a);
    switch (f.id) {
      case kDescribe: return "described";
      case kAppend: *args[0] = args[0]->toString() + args[1]->toString(); break;
      case kBump: *args[0] = args[0]->toInt32() + 1; break;
      case kFail:
        if (args[0]->toInt32() == 1) throw Error(Error::kFileNotFound, "File not found");
        throw std::runtime_error("something internal");
    }
    return "not for members without a result";
  }

  int calls = 0;
  std::vector<Variant> received;  // the arguments of the last call, as the member saw them
};

}  // namespace tavro::testing
