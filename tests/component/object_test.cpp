// Reference counting, class factories and the unload count.
#include "component/object.h"

#include <gtest/gtest.h>

#include <memory>

#include "component/server.h"
#include "tests/component/test_object.h"

namespace tavro::testing {
namespace {

// The class, library and table here are the smallest set that getClassObject can search; the
// interface description is the same object that TestObject::description() returns.
const ClassDesc kTestClass{{0x11111112, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}},
                           "Test", "tavro.test", &kTestInterface, true, false};
const com::ClassEntry kTestEntries[] = {{&kTestClass, com::classFactory<TestObject>}};
const TypeLibDesc kTestLib{{}, "test", 1, 0, 0, {}, {}, {}, {}};
const com::ClassTable kTestTable{&kTestLib, kTestEntries};

// The caller owns the returned reference and must release it, since a factory counts as a live
// object. EXPECT is used because gtest's ASSERT macros return void, which a function with a result
// cannot do.
IClassFactory* factory() {
  void* p = nullptr;
  EXPECT_EQ(com::getClassObject(kTestTable, kTestClass.clsid, IID_IClassFactory, &p), hr::kOk);
  return static_cast<IClassFactory*>(p);
}

TEST(Objects, LiveWhileReferencedAndGoneAfterTheLastRelease) {
  ASSERT_EQ(com::canUnloadNow(), hr::kOk);
  IClassFactory* f = factory();
  EXPECT_EQ(com::canUnloadNow(), hr::kFalse) << "a factory keeps the library loaded";

  void* p = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IDispatch, &p), hr::kOk);
  auto* obj = static_cast<IDispatch*>(p);
  // Two are alive: the factory and the object it created.
  EXPECT_EQ(com::liveObjects(), 2);
  EXPECT_EQ(f->Release(), 0u);
  EXPECT_EQ(com::canUnloadNow(), hr::kFalse) << "the object is still referenced";

  EXPECT_EQ(obj->AddRef(), 2u);
  EXPECT_EQ(obj->Release(), 1u);
  // The counter is static and carries over between tests, so only the difference across the last
  // Release means anything.
  int destroyed = TestObject::destroyed;
  EXPECT_EQ(obj->Release(), 0u);
  EXPECT_EQ(TestObject::destroyed, destroyed + 1);
  EXPECT_EQ(com::canUnloadNow(), hr::kOk);
}

TEST(Objects, LockServerKeepsTheLibraryLoadedWithoutObjects) {
  IClassFactory* f = factory();
  EXPECT_EQ(f->LockServer(true), hr::kOk);
  f->Release();
  EXPECT_EQ(com::liveObjects(), 0);
  EXPECT_EQ(com::canUnloadNow(), hr::kFalse);

  // The lock outlives the factory it was taken through, and a second factory can undo it. Left in
  // place, it would break the later tests that expect kOk at their end.
  f = factory();
  EXPECT_EQ(f->LockServer(false), hr::kOk);
  f->Release();
  EXPECT_EQ(com::canUnloadNow(), hr::kOk);
}

TEST(Objects, AnswerOnlyTheirOwnInterfaces) {
  IClassFactory* f = factory();
  void* p = nullptr;
  ASSERT_EQ(f->CreateInstance(nullptr, IID_IUnknown, &p), hr::kOk);
  auto* unk = static_cast<IUnknown*>(p);

  void* disp = nullptr;
  EXPECT_EQ(unk->QueryInterface(IID_IDispatch, &disp), hr::kOk);
  EXPECT_EQ(disp, p) << "one pointer serves the whole chain";
  static_cast<IUnknown*>(disp)->Release();

  // The pointer starts as its own address, not null, so the null check below proves that the
  // failed query cleared it.
  void* other = &other;
  EXPECT_EQ(unk->QueryInterface(IID_tavroEngineInterface, &other), hr::kNoInterface);
  EXPECT_EQ(other, nullptr);
  EXPECT_EQ(unk->QueryInterface(IID_IDispatch, nullptr), hr::kPointer);

  void* none = &none;
  EXPECT_EQ(f->CreateInstance(nullptr, IID_IClassFactory, &none), hr::kNoInterface);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(f->CreateInstance(unk, IID_IUnknown, &none), hr::kNoAggregation);
  EXPECT_EQ(none, nullptr);

  unk->Release();
  f->Release();
  EXPECT_EQ(com::canUnloadNow(), hr::kOk) << "failed creations leave nothing alive";
}

TEST(Objects, ServeOnlyTheClassesOfTheTable) {
  void* p = &p;
  // An interface id is passed where a class id belongs, so nothing in the table matches.
  EXPECT_EQ(com::getClassObject(kTestTable, kTestInterface.iid, IID_IClassFactory, &p),
            hr::kClassNotAvailable);
  EXPECT_EQ(p, nullptr);
  EXPECT_EQ(com::getGlobalInstance(kTestTable, kTestClass.clsid, IID_IDispatch, &p),
            hr::kClassNotAvailable)
      << "the class has no global instance";
}

TEST(Objects, AStaticObjectOnlyStopsCountingAtItsLastRelease) {
  // The unique_ptr owns the object. Its count goes from 0 to 1 and back to 0, and if that last
  // Release deleted it, the unique_ptr would delete it again.
  auto obj = std::make_unique<TestObject>(com::Lifetime::Static);
  int destroyed = TestObject::destroyed;
  obj->AddRef();
  EXPECT_EQ(com::canUnloadNow(), hr::kFalse);
  EXPECT_EQ(obj->Release(), 0u);
  EXPECT_EQ(com::canUnloadNow(), hr::kOk);
  EXPECT_EQ(TestObject::destroyed, destroyed);
}

}  // namespace
}  // namespace tavro::testing
