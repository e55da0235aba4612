// What hosts see of the engine object: slot order, member ids, parameters and
// defaults, the type library, interfaces and the global instance.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "component/server.h"
#include "component/surface/class_table.h"
#include "component/surface/engine_object.h"
#include "component/surface/limits_object.h"
#include "component/surface/mail_object.h"
#include "component/surface/type_library.h"
#include "platform/settings.h"
#include "tavro/engine.h"
#include "tavro/error.h"
#include "tavro/limits.h"
#include "tests/support/test_host.h"

namespace tavro::surface {
namespace {

// The virtual table slot of a pointer to a virtual member function, as the
// Itanium C++ ABI stores it: ptr holds 1 + the slot's byte offset (on ARM,
// ptr holds the offset and adj's low bit marks a virtual function). -1 for a
// function that is not virtual.
template <class C, class R, class... A>
int slotOf(R (C::*f)(A...)) {
  // Mirrors the two machine words of a pointer to member function. The order of the fields
  // matters, since the bytes are copied straight over them.
  struct {
    uintptr_t ptr;
    ptrdiff_t adj;
  } rep;
  // Stops the build where a member pointer has another size, instead of reading words that do not
  // mean this.
  static_assert(sizeof f == sizeof rep);
  // The language has no cast from a member pointer to an integer, so the bytes are copied.
  std::memcpy(&rep, &f, sizeof rep);
#if defined(__arm__) || defined(__aarch64__)
  // The mark is in adj here, so ptr is the plain offset: with 8-byte pointers, 48 gives slot 6.
  if (!(rep.adj & 1)) return -1;
  return static_cast<int>(rep.ptr / sizeof(void*));
#else
  // The offset of a slot is a multiple of the pointer size and so even, which leaves the low bit
  // free as the mark. With 8-byte pointers slot 6 is stored as 49, and 49 - 1 = 48 gives 6 again.
  if (!(rep.ptr & 1)) return -1;
  return static_cast<int>((rep.ptr - 1) / sizeof(void*));
#endif
}

// One member of a dual interface as its description must give it: its slot
// in the virtual table, id, name, parameters (optional from `optionalFrom`
// on; none where it is past the last) and result.
struct Member {
  int slot;
  DispId id;
  std::string_view name;
  std::vector<std::pair<std::string_view, ParamKind>> params;
  ParamKind result;
  size_t optionalFrom = std::numeric_limits<size_t>::max();
};

// The description's members are these, in this order, in the slots after
// the seven standard ones.
void expectMembers(const InterfaceDesc& desc, std::span<const Member> want) {
  ASSERT_EQ(desc.funcs.size(), want.size());
  for (size_t k = 0; k < want.size(); ++k) {
    const FuncDesc& f = desc.funcs[k];
    EXPECT_EQ(f.slot, 7 + static_cast<int>(k)) << want[k].name;
    EXPECT_EQ(f.slot, want[k].slot) << want[k].name;
    EXPECT_EQ(f.id, want[k].id) << want[k].name;
    EXPECT_EQ(f.name, want[k].name);
    EXPECT_EQ(f.result, want[k].result) << want[k].name;
    ASSERT_EQ(f.params.size(), want[k].params.size()) << want[k].name;
    for (size_t i = 0; i < f.params.size(); ++i) {
      EXPECT_EQ(f.params[i].name, want[k].params[i].first);
      EXPECT_EQ(f.params[i].kind, want[k].params[i].second);
      EXPECT_EQ(f.params[i].optional, i >= want[k].optionalFrom) << want[k].name << " " << i;
    }
  }
}

TEST(EngineSurface, SlotsFollowTheStandardOnesInTypeLibraryOrder) {
  // COM fixes the first seven slots: three from IUnknown, then four from IDispatch. The engine's
  // own operations therefore begin at 7, and a host that calls by slot depends on their order.
  EXPECT_EQ(slotOf(&_tavroEngine::QueryInterface), 0);
  EXPECT_EQ(slotOf(&_tavroEngine::AddRef), 1);
  EXPECT_EQ(slotOf(&_tavroEngine::Release), 2);
  EXPECT_EQ(slotOf(&_tavroEngine::GetTypeInfoCount), 3);
  EXPECT_EQ(slotOf(&_tavroEngine::GetTypeInfo), 4);
  EXPECT_EQ(slotOf(&_tavroEngine::GetIDsOfNames), 5);
  EXPECT_EQ(slotOf(&_tavroEngine::Invoke), 6);
  EXPECT_EQ(slotOf(&_tavroEngine::sendMail), 7);
  EXPECT_EQ(slotOf(&_tavroEngine::checkMail), 8);
  EXPECT_EQ(slotOf(&_tavroEngine::parseMail), 9);
  // Asked again through the implementing class, where a new virtual function or base placed ahead
  // of the interface would shift the numbers.
  EXPECT_EQ(slotOf(&EngineObject::sendMail), 7) << "the object adds nothing in front";
  EXPECT_EQ(slotOf(&EngineObject::parseMail), 9);

  // Ties the written description to the compiled class: moving a virtual function without changing
  // its slot in the description fails here.
  const std::pair<DispId, int> described[] = {{DISPID_sendMail, slotOf(&_tavroEngine::sendMail)},
                                              {DISPID_checkMail, slotOf(&_tavroEngine::checkMail)},
                                              {DISPID_parseMail, slotOf(&_tavroEngine::parseMail)}};
  for (auto [id, slot] : described) {
    const FuncDesc* f = tavroEngineInterface().find(id);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->slot, slot) << f->name;
  }
}

TEST(EngineSurface, DescribesItsOperationsThroughGetTypeInfo) {
  EngineObject obj(com::Lifetime::Static);
  const InterfaceDesc* desc = nullptr;
  ASSERT_EQ(obj.GetTypeInfo(0, &desc), hr::kOk);
  EXPECT_EQ(desc->iid, IID_tavroEngineInterface);
  EXPECT_EQ(desc->name, "_tavroEngine");
  EXPECT_TRUE(desc->dual && desc->hidden && desc->nonExtensible);

  // An absent default stands for a required parameter and a present one for an optional parameter,
  // so one field serves both checks below.
  struct Param {
    std::string_view name;
    ParamKind kind;
    std::optional<Variant> defaultValue;
  };
  struct Func {
    DispId id;
    std::string_view name;
    ParamKind result;
    std::vector<Param> params;
  };
  // The ids are written as numbers, not through the DISPID constants, so changing a constant
  // together with the description still fails. The defaults keep their exact types as well, Int16
  // for the ports and Boolean for debugWindow.
  const Func want[] = {
      {0x60030000, "sendMail", ParamKind::None,
       {{"recipient", ParamKind::String, std::nullopt},
        {"fromAddress", ParamKind::String, std::nullopt},
        {"msgBody", ParamKind::String, std::nullopt},
        {"Server", ParamKind::String, std::nullopt},
        {"port", ParamKind::Variant, Variant(int16_t{25})},
        {"debugWindow", ParamKind::Variant, Variant(false)}}},
      {0x60030001, "checkMail", ParamKind::Array,
       {{"Server", ParamKind::String, std::nullopt},
        {"username", ParamKind::String, std::nullopt},
        {"pass", ParamKind::String, std::nullopt},
        {"port", ParamKind::Variant, Variant(int16_t{110})},
        {"debugWindow", ParamKind::Variant, Variant(false)}}},
      {0x60030002, "parseMail", ParamKind::Record, {{"msg", ParamKind::String, std::nullopt}}},
  };
  // Has to stop the test on a mismatch, because the loop indexes both lists with the same k.
  ASSERT_EQ(desc->funcs.size(), std::size(want));
  for (size_t k = 0; k < std::size(want); ++k) {
    const FuncDesc& f = desc->funcs[k];
    EXPECT_EQ(f.id, want[k].id);
    EXPECT_EQ(f.name, want[k].name);
    EXPECT_EQ(f.result, want[k].result) << f.name;
    // Guards the inner loop in the same way: a shorter expected list would be read past its end.
    ASSERT_EQ(f.params.size(), want[k].params.size()) << f.name;
    for (size_t i = 0; i < f.params.size(); ++i) {
      const Param& p = want[k].params[i];
      EXPECT_EQ(f.params[i].name, p.name) << f.name;
      EXPECT_EQ(f.params[i].kind, p.kind) << p.name;
      EXPECT_EQ(f.params[i].optional, p.defaultValue.has_value()) << p.name;
      EXPECT_EQ(f.params[i].defaultValue, p.defaultValue) << p.name;
    }
  }

  // None of the spellings matches the declared one, so the lookup has to ignore case.
  for (auto [name, id] : {std::pair{"SendMail", DISPID_sendMail}, {"CHECKMAIL", DISPID_checkMail},
                          {"parsemail", DISPID_parseMail}}) {
    std::string_view names[] = {name};
    DispId got = 0;
    EXPECT_EQ(obj.GetIDsOfNames(names, std::span(&got, 1)), hr::kOk) << name;
    EXPECT_EQ(got, id) << name;
  }
}

TEST(ConverterSurface, SlotsAndMemberIdsAreFixed) {
  EXPECT_EQ(slotOf(&_b64convert::Invoke), 6);
  const Member want[] = {
      {slotOf(&_b64convert::b64FileEncode), 0x60030001, "b64FileEncode", {{"path", ParamKind::String}},
       ParamKind::None},
      {slotOf(&_b64convert::b64FileDecode), 0x60030002, "b64FileDecode",
       {{"path", ParamKind::String}, {"SaveAs", ParamKind::String}}, ParamKind::None},
      {slotOf(&_b64convert::b64EncodeEngine), 0x60030003, "b64EncodeEngine", {{"it", ParamKind::Variant}},
       ParamKind::Variant},
      {slotOf(&_b64convert::b64DecodeEngine), 0x60030004, "b64DecodeEngine", {{"it", ParamKind::Variant}},
       ParamKind::Variant},
      {slotOf(&_b64convert::prepMIME), 0x60030010, "prepMIME",
       {{"pthOrStr", ParamKind::String}, {"prepFile", ParamKind::Enum}}, ParamKind::Variant},
  };
  const InterfaceDesc& desc = b64convertInterface();
  EXPECT_EQ(desc.iid, IID_b64convertInterface);
  EXPECT_TRUE(desc.dual && desc.hidden && desc.nonExtensible);
  expectMembers(desc, want);
}

TEST(LimitsSurface, SlotsAndMemberIdsAreFixed) {
  EXPECT_EQ(slotOf(&_tavroLimits::Invoke), 6);
  EXPECT_EQ(slotOf(&LimitsObject::getLimit), 7) << "the object adds nothing in front";
  // A limit is never set by leaving its value out: no parameter is optional.
  const Member want[] = {
      {slotOf(&_tavroLimits::getLimit), 0x60030000, "getLimit", {{"name", ParamKind::String}},
       ParamKind::Variant},
      {slotOf(&_tavroLimits::setLimit), 0x60030001, "setLimit",
       {{"name", ParamKind::String}, {"value", ParamKind::Variant}}, ParamKind::None},
  };
  const InterfaceDesc& desc = tavroLimitsInterface();
  EXPECT_EQ(desc.iid, IID_tavroLimitsInterface);
  EXPECT_EQ(desc.name, "_tavroLimits");
  EXPECT_TRUE(desc.dual && desc.hidden && desc.nonExtensible);
  expectMembers(desc, want);
}

TEST(MailSurface, SlotsAndMemberIdsAreFixed) {
  EXPECT_EQ(slotOf(&_tavroMail::Invoke), 6);
  EXPECT_EQ(slotOf(&MailObject::setOption), 7) << "the object adds nothing in front";
  const Member want[] = {
      {slotOf(&_tavroMail::setOption), 0x60030000, "setOption",
       {{"name", ParamKind::String}, {"value", ParamKind::Variant}}, ParamKind::None, 2},
      {slotOf(&_tavroMail::getOption), 0x60030001, "getOption", {{"name", ParamKind::String}},
       ParamKind::Variant, 1},
      {slotOf(&_tavroMail::submitMail), 0x60030002, "submitMail",
       {{"Server", ParamKind::String},
        {"fromAddress", ParamKind::String},
        {"recipients", ParamKind::Variant},
        {"msgBody", ParamKind::String},
        {"port", ParamKind::Variant}},
       ParamKind::Variant, 4},
      {slotOf(&_tavroMail::retrieveMail), 0x60030003, "retrieveMail",
       {{"Server", ParamKind::String}, {"port", ParamKind::Variant}}, ParamKind::Array, 1},
      {slotOf(&_tavroMail::lastResult), 0x60030004, "lastResult", {{"field", ParamKind::String}},
       ParamKind::Variant, 1},
      {slotOf(&_tavroMail::useRealWindows), 0x60030005, "useRealWindows",
       {{"on", ParamKind::Bool}}, ParamKind::Bool, 0},
  };
  const InterfaceDesc& desc = tavroMailInterface();
  EXPECT_EQ(desc.iid, IID_tavroMailInterface);
  EXPECT_EQ(desc.name, "_tavroMail");
  EXPECT_TRUE(desc.dual && desc.hidden && desc.nonExtensible);
  expectMembers(desc, want);
}

// The typed slots and Invoke act on the calling thread's limits alike, and a
// refused value leaves them as they were.
TEST(LimitsSurface, TheTypedSlotsReadAndSetTheThreadsLimits) {
  // The limits belong to the thread and outlive this object, so they are kept here and put back at
  // the end for the tests that run after this one.
  const SessionLimits before = sessionLimits();
  auto* made = new LimitsObject;  // the last Release deletes it
  // A new object starts without a reference. This one is the test's own hold, and the single
  // Release at the end gives it up.
  made->AddRef();
  LimitsObject& obj = *made;
  // Written in capitals to show that a limit is found in any case.
  std::string name = "IDLETIMEOUT";
  Variant value = 2.5;
  ExcepInfo excep;
  ASSERT_EQ(obj.setLimit(name, value, &excep), hr::kOk) << excep.description;
  // The value is given in seconds and stored in milliseconds, so 2.5 becomes 2500; reading it back
  // below gives 2.5 again.
  EXPECT_EQ(sessionLimits().idleTimeout, std::chrono::milliseconds(2500));
  Variant got;
  ASSERT_EQ(obj.getLimit(name, &got, &excep), hr::kOk);
  EXPECT_EQ(got, Variant(2.5));
  // Without a place for the result the call is refused by its return code, not as an exception.
  EXPECT_EQ(obj.getLimit(name, nullptr, &excep), hr::kPointer);

  // Goes in through Invoke and is checked on the thread's limits directly, which shows that both
  // ways reach the same store.
  std::vector<Variant> args = {"maxMessageSize", int32_t{4096}};
  std::vector<Variant*> ptrs = {&args[0], &args[1]};
  DispParams params{ptrs};
  ASSERT_EQ(obj.Invoke(DISPID_setLimit, kDispatchMethod, params, nullptr, &excep), hr::kOk);
  EXPECT_EQ(sessionLimits().maxMessageSize, 4096u);

  // The name is still IDLETIMEOUT, so the 2500 set at the start is what must survive the refusal.
  value = -1;
  EXPECT_EQ(obj.setLimit(name, value, &excep), hr::kException);
  EXPECT_EQ(excep.number, Error::kInvalidPropertyValue);
  EXPECT_EQ(excep.source, "tavro");
  EXPECT_EQ(sessionLimits().idleTimeout, std::chrono::milliseconds(2500));
  // Only the beginning of a valid name: the lookup wants the whole name, and an unknown name has a
  // different error number from a refused value.
  name = "idle";
  EXPECT_EQ(obj.getLimit(name, &got, &excep), hr::kException);
  EXPECT_EQ(excep.number, Error::kInvalidArgument);
  setSessionLimits(before);
  obj.Release();
  // Has to follow the Release, since an object that is still alive keeps the library in use.
  EXPECT_EQ(com::canUnloadNow(), hr::kOk);
}

// Ids of the library are told apart by value alone: no two may be equal,
// whatever kind of thing each names.
TEST(EngineSurface, NoTwoOfTheLibrarysIdsAreEqual) {
  // The standard interface ids are in the list too: QueryInterface chooses by value, so an id of
  // the library equal to one of them would get the wrong answer. The text beside each id only
  // serves the failure message.
  const std::pair<const char*, Guid> ids[] = {
      {"LIBID_tavro", LIBID_tavro},
      {"CLSID_tavroEngine", CLSID_tavroEngine},
      {"IID_tavroEngineInterface", IID_tavroEngineInterface},
      {"CLSID_b64convert", CLSID_b64convert},
      {"IID_b64convertInterface", IID_b64convertInterface},
      {"RECID_parsed", RECID_parsed},
      {"RECID_lib", RECID_lib},
      {"ENUMID_ArgType", ENUMID_ArgType},
      {"CLSID_tavroLimits", CLSID_tavroLimits},
      {"IID_tavroLimitsInterface", IID_tavroLimitsInterface},
      {"IID_IUnknown", IID_IUnknown},
      {"IID_IDispatch", IID_IDispatch},
      {"IID_IClassFactory", IID_IClassFactory},
  };
  // Starting j at i + 1 compares each pair once and no id with itself; the 13 ids make 78
  // comparisons.
  for (size_t i = 0; i < std::size(ids); ++i)
    for (size_t j = i + 1; j < std::size(ids); ++j)
      EXPECT_NE(ids[i].second, ids[j].second) << ids[i].first << " and " << ids[j].first;
}

TEST(EngineSurface, PublishesTheTypeLibrary) {
  const TypeLibDesc& lib = typeLibrary();
  EXPECT_EQ(lib.libid, LIBID_tavro);
  EXPECT_EQ(lib.name, "tavro");
  EXPECT_EQ(lib.majorVersion, 1);
  EXPECT_EQ(lib.minorVersion, 0);
  EXPECT_EQ(lib.lcid, 0u);

  // The classes are read by index below, so the count must hold first. Their order matters beyond
  // this test, because the class table is matched with it position by position.
  ASSERT_EQ(lib.classes.size(), 4u);
  const ClassDesc& engine = lib.classes[0];
  EXPECT_EQ(engine.clsid, CLSID_tavroEngine);
  EXPECT_EQ(engine.name, "tavroEngine");
  EXPECT_EQ(engine.progId, "tavro.tavroEngine");
  EXPECT_EQ(engine.defaultInterface, &tavroEngineInterface());
  // Predeclared means the class has a global instance, which the class table must then be able to
  // supply.
  EXPECT_TRUE(engine.creatable && engine.predeclared);
  const ClassDesc& converter = lib.classes[1];
  EXPECT_EQ(converter.clsid, CLSID_b64convert);
  EXPECT_EQ(converter.progId, "tavro.b64convert");
  EXPECT_EQ(converter.defaultInterface, &b64convertInterface());
  EXPECT_TRUE(converter.creatable);
  EXPECT_FALSE(converter.predeclared) << "no global instance of the converter";
  const ClassDesc& limits = lib.classes[2];
  EXPECT_EQ(limits.clsid, CLSID_tavroLimits);
  EXPECT_EQ(limits.name, "tavroLimits");
  EXPECT_EQ(limits.progId, "tavro.tavroLimits");
  EXPECT_EQ(limits.defaultInterface, &tavroLimitsInterface());
  EXPECT_TRUE(limits.creatable);
  EXPECT_FALSE(limits.predeclared);
  const ClassDesc& mail = lib.classes[3];
  EXPECT_EQ(mail.clsid, CLSID_tavroMail);
  EXPECT_EQ(mail.name, "tavroMail");
  EXPECT_EQ(mail.defaultInterface, &tavroMailInterface());
  EXPECT_TRUE(mail.creatable);
  EXPECT_FALSE(mail.predeclared);
  // The comparisons below are of addresses: the library has to point at the very descriptions the
  // interface functions return, and an equal copy would fail.
  ASSERT_EQ(lib.interfaces.size(), 4u);
  EXPECT_EQ(lib.interfaces[0], &tavroEngineInterface());
  EXPECT_EQ(lib.interfaces[1], &b64convertInterface());
  EXPECT_EQ(lib.interfaces[2], &tavroLimitsInterface());
  EXPECT_EQ(lib.interfaces[3], &tavroMailInterface());

  // Collects the names in order, so that one comparison covers the number of fields, their
  // spelling and their sequence.
  auto fieldNames = [](const RecordDesc& r) {
    std::vector<std::string_view> names;
    for (const FieldDesc& f : r.fields) names.push_back(f.name);
    return names;
  };
  ASSERT_EQ(lib.records.size(), 2u);
  EXPECT_EQ(lib.records[0].id, RECID_parsed);
  EXPECT_EQ(fieldNames(lib.records[0]),
            (std::vector<std::string_view>{"body", "from", "subj", "atch"}));
  EXPECT_EQ(lib.records[1].id, RECID_lib);
  EXPECT_EQ(fieldNames(lib.records[1]),
            (std::vector<std::string_view>{"b64Chr", "binHex", "hexChr"}));

  ASSERT_EQ(lib.enums.size(), 1u);
  EXPECT_EQ(lib.enums[0].id, ENUMID_ArgType);
  EXPECT_EQ(lib.enums[0].name, "ArgType");
  // The numbers are checked along with the names, since both belong to what the enum publishes.
  ASSERT_EQ(lib.enums[0].values.size(), 2u);
  EXPECT_EQ(lib.enums[0].values[0].name, "isString");
  EXPECT_EQ(lib.enums[0].values[0].value, 0);
  EXPECT_EQ(lib.enums[0].values[1].name, "isPath");
  EXPECT_EQ(lib.enums[0].values[1].value, 1);
}

TEST(EngineSurface, TheClassTableServesEveryClassOfTheTypeLibrary) {
  const com::ClassTable& table = classTable();
  EXPECT_EQ(table.typeLib, &typeLibrary());
  // Table and type library are walked with one index, so they need the same length.
  ASSERT_EQ(table.classes.size(), typeLibrary().classes.size());
  for (size_t i = 0; i < table.classes.size(); ++i) {
    const com::ClassEntry& c = table.classes[i];
    EXPECT_EQ(c.desc, &typeLibrary().classes[i]);
    // Holds in both directions: a predeclared class without a global instance fails, and so does a
    // global instance for a class that is not predeclared.
    EXPECT_EQ(c.getGlobal != nullptr, c.desc->predeclared) << c.desc->name;
    void* p = nullptr;
    ASSERT_EQ(com::getClassObject(table, c.desc->clsid, IID_IClassFactory, &p), hr::kOk);
    // Saved before the next call, which reuses p for the new object.
    auto* factory = static_cast<IClassFactory*>(p);
    // The null first argument means the object is not made as part of an outer one. Asking for the
    // default interface by its own id also proves that the class answers to what its description
    // names.
    ASSERT_EQ(factory->CreateInstance(nullptr, c.desc->defaultInterface->iid, &p), hr::kOk);
    // The cast from void* is valid because a COM interface begins with the slots of IUnknown.
    static_cast<IUnknown*>(p)->Release();
    factory->Release();
  }
  // One instance or factory not released in the loop would make this kFalse.
  EXPECT_EQ(com::canUnloadNow(), hr::kOk);
}

TEST(EngineSurface, AnswersItsThreeInterfacesWithOnePointer) {
  // The unique_ptr owns the object. Static lifetime keeps the Release calls below from deleting
  // it, which would otherwise destroy it twice.
  auto obj = std::make_unique<EngineObject>(com::Lifetime::Static);
  for (const Guid& iid : {IID_IUnknown, IID_IDispatch, IID_tavroEngineInterface}) {
    void* p = nullptr;
    ASSERT_EQ(obj->QueryInterface(iid, &p), hr::kOk) << iid.toString();
    // COM requires a single address for IUnknown, by which callers tell whether two pointers mean
    // the same object. Here the other two interfaces share that address.
    EXPECT_EQ(p, static_cast<_tavroEngine*>(obj.get()));
    // Gives back the reference that a successful QueryInterface adds.
    obj->Release();
  }
  void* p = nullptr;
  // A refused query adds no reference, so no Release follows these two.
  EXPECT_EQ(obj->QueryInterface(IID_IClassFactory, &p), hr::kNoInterface);
  EXPECT_EQ(obj->QueryInterface(IID_b64convertInterface, &p), hr::kNoInterface);
}

TEST(EngineSurface, OffersOneGlobalInstance) {
  void *a = nullptr, *b = nullptr;
  ASSERT_EQ(com::getGlobalInstance(classTable(), CLSID_tavroEngine, IID_IDispatch, &a), hr::kOk);
  ASSERT_EQ(com::getGlobalInstance(classTable(), CLSID_tavroEngine, IID_tavroEngineInterface, &b), hr::kOk);
  // The two requests name different interfaces, but this object answers both with one address, so
  // equal pointers mean the same instance.
  EXPECT_EQ(a, b);
  EXPECT_EQ(com::canUnloadNow(), hr::kFalse) << "while a host holds it";
  // Each request took its own reference, so two must be given back although the pointers are
  // equal.
  static_cast<IUnknown*>(a)->Release();
  static_cast<IUnknown*>(b)->Release();
  EXPECT_EQ(com::canUnloadNow(), hr::kOk) << "the library's own hold does not count";

  ASSERT_EQ(com::getGlobalInstance(classTable(), CLSID_tavroEngine, IID_IDispatch, &b), hr::kOk);
  // The test's hold on a has already been given up, so a is used only as an address here. Equality
  // shows that the library kept the instance instead of making a new one.
  EXPECT_EQ(a, b) << "still the same instance";
  static_cast<IUnknown*>(b)->Release();
}

// A window that cannot load fails the call with the platform's error, and
// nothing is sent; both ways into the object report it alike.
TEST(EngineSurface, ReportsAFailureToShowTheWindow) {
  // Comes before the setting is saved, so that the bad value lands in the temporary directories
  // and not in the user's own settings.
  testing::TempUserDirs dirs;
  // The stored position is not a number, so reading it while the window loads gives the type
  // mismatch expected below.
  platform::saveSetting("tavro", "frmSend", "MainLeft", "left");
  EngineObject obj(com::Lifetime::Static);

  std::string to = "bob@example.test", from = "ann@example.test", body = "x", server = "127.0.0.1";
  // No server is started for this port, as the call has to fail while the window loads.
  Variant port = int32_t{1}, debug = Variant::missing();
  ExcepInfo typed;
  EXPECT_EQ(obj.sendMail(to, from, body, server, port, debug, &typed), hr::kException);

  // Five values only: the dispatcher fills in debugWindow, whereas the typed call above passes
  // Missing itself.
  std::vector<Variant> args = {to, from, body, server, port};
  std::vector<Variant*> ptrs;
  for (Variant& a : args) ptrs.push_back(&a);
  DispParams params{ptrs};
  // Kept apart from the typed call's record, so that neither can pass on what the other one wrote.
  ExcepInfo invoked;
  EXPECT_EQ(obj.Invoke(DISPID_sendMail, kDispatchMethod, params, nullptr, &invoked),
            hr::kException);

  for (const ExcepInfo& e : {typed, invoked}) {
    EXPECT_EQ(e.number, Error::kTypeMismatch);
    EXPECT_EQ(e.source, "tavro");
    EXPECT_EQ(e.description, "Type mismatch");
  }
}

// A host that links the library catches the same failure by its type, which
// names the store and the setting to repair; dispatch callers see 13 as before.
TEST(EngineSurface, AWindowThatCannotLoadItsPositionThrowsASettingsError) {
  // The window name is also the section its settings are stored under, so one field both places
  // the bad value and checks what the error reports.
  struct Case {
    const char* window;
    const char* key;
    // The two operations take different arguments and return different things; wrapping them lets
    // one loop run both.
    std::function<void()> call;
  } const cases[] = {
      {"frmSend", "MainTop",
       [] { tavroEngine().sendMail("bob@example.test", "ann@example.test", "x", "127.0.0.1"); }},
      {"frmCheckMail", "MainLeft", [] { tavroEngine().checkMail("127.0.0.1", "ann", "pw", 1); }},
  };
  for (const Case& c : cases) {
    // Made anew for each row, so the bad setting of the first row is gone when the second runs.
    testing::TempUserDirs dirs;
    // Begins like a number but lacks the digits of its exponent, so a reader that stopped after
    // the 1 would wrongly accept it.
    platform::saveSetting("tavro", c.window, c.key, "1e");
    try {
      c.call();
      // Reached only when the call returns normally. It records the failure and lets the next row
      // run, and an exception of another type leaves the test and fails it there.
      ADD_FAILURE() << c.window << " loaded";
    } catch (const SettingsError& e) {
      // The typed error carries the same number and text that dispatch callers get; the file,
      // section and key are what it adds.
      EXPECT_EQ(e.number(), Error::kTypeMismatch);
      EXPECT_STREQ(e.what(), "Type mismatch");
      EXPECT_EQ(e.file(), platform::settingsFile("tavro").string());
      EXPECT_EQ(e.section(), c.window);
      EXPECT_EQ(e.key(), c.key);
    }
  }
}

}  // namespace
}  // namespace tavro::surface
