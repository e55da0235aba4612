/*
 * Checks how a window and its controls are loaded, shown, hidden and unloaded, how input and
 * change reports travel, and how a position is saved. The two small test forms build their
 * controls at load and drop them at unload, so their accessors load the window first. Clicks and
 * the close box are queued and take effect when pumpMessages runs, so the tests pump before
 * looking at the result. An observer stays set until it is replaced, so the tests that set one
 * restore the old one or clear it at the end.
 */
#include "ui/forms.h"

#include <gtest/gtest.h>

#include <memory>

#include "platform/settings.h"
#include "tavro/error.h"
#include "tavro/loop.h"
#include "tavro/windows.h"
#include "tests/support/test_host.h"
#include "ui/window_position.h"

namespace tavro::ui {
namespace {

// A window with one of each control that counts its handlers.
class TestForm final : public Form {
 public:
  TestForm() : Form("frmTest", FormStyle{.caption = "Test"}) {}

  // Loading first makes sure that c_ is set. The reference is good until the next Unload, which
  // destroys the control, so a test must fetch it anew after that.
  ProgressBar& pb() {
    ensureLoaded();
    return c_->pb;
  }
  Label& label() {
    ensureLoaded();
    return c_->label;
  }

  // The counters live in the form and not in Controls, so they keep their values across unloads.
  int loads = 0, unloads = 0, clicks = 0;
  bool failLoad = false;

 private:
  struct Controls {
    explicit Controls(Form& f)
        : label(f, "lbl", Rect{1, 2, 3, 4}, Font{"MS Sans Serif", 12}, "start"),
          pb(f, "pb", Rect{}),
          ok(f, "ok", Rect{}, Font{}, "OK") {}
    Label label;
    ProgressBar pb;
    Button ok;
  };
  void createControls() override { c_ = std::make_unique<Controls>(*this); }
  void destroyControls() override { c_.reset(); }
  void Form_Load() override {
    // Counted before the throw, so a failed load counts as well.
    ++loads;
    if (failLoad) throw Error(Error::kTypeMismatch, "Type mismatch");
  }
  void Form_Unload() override { ++unloads; }
  void onClick(std::string_view b) override {
    if (b == "ok") ++clicks;
  }
  std::unique_ptr<Controls> c_;
};

}  // namespace

// The same window under a name of its own, for the public window interface.
class TestFormForApi final : public Form {
 public:
  TestFormForApi() : Form("frmTestApi", FormStyle{.caption = "Test"}) {}
  Label& label() {
    ensureLoaded();
    return c_->label;
  }
  int clicks = 0;

 private:
  struct Controls {
    explicit Controls(Form& f) : label(f, "lbl", Rect{}, Font{}, "start"), ok(f, "ok", Rect{}, Font{}, "OK") {}
    Label label;
    Button ok;
  };
  void createControls() override { c_ = std::make_unique<Controls>(*this); }
  void destroyControls() override { c_.reset(); }
  void onClick(std::string_view b) override {
    if (b == "ok") ++clicks;
  }
  std::unique_ptr<Controls> c_;
};

namespace {

TEST(Form, ShowLoadsOnceHideKeepsUnloadDestroysControls) {
  TestForm f;
  f.Show();
  f.Show();
  EXPECT_EQ(f.loads, 1);
  EXPECT_TRUE(f.visible());
  f.label().setCaption("kept");
  f.Hide();
  EXPECT_TRUE(f.loaded());
  EXPECT_EQ(f.label().Caption(), "kept") << "hide keeps controls and data";
  f.Unload();
  EXPECT_EQ(f.unloads, 1);
  EXPECT_FALSE(f.loaded());
  EXPECT_TRUE(f.controls().empty());
  f.Unload();
  EXPECT_EQ(f.unloads, 1) << "unloading an unloaded window does nothing";
  f.Show();
  EXPECT_EQ(f.label().Caption(), "start") << "controls are made afresh";
}

TEST(Form, UsingAControlLoadsWithoutShowing) {
  TestForm f;
  f.pb().setMax(10);
  EXPECT_TRUE(f.loaded());
  EXPECT_FALSE(f.visible());
  EXPECT_EQ(f.loads, 1);
}

// The exception from Form_Load passes through Show, and the form can be used again. The count of 2
// is the failed attempt and the good one.
TEST(Form, AFailedLoadLeavesTheWindowUnloadedAndReachesTheCaller) {
  TestForm f;
  f.failLoad = true;
  EXPECT_THROW(f.Show(), Error);
  EXPECT_FALSE(f.loaded());
  EXPECT_FALSE(f.visible());
  f.failLoad = false;
  f.Show();
  EXPECT_EQ(f.loads, 2);
}

// The valid range is 0 to Max, both ends included. Max is raised from its default of 100 first,
// because 1000 would be refused otherwise; a refused value leaves the old one in place.
TEST(ProgressBar, ValueAboveMaxFailsAndKeepsTheBar) {
  TestForm f;
  ProgressBar& pb = f.pb();
  EXPECT_EQ(pb.Max(), 100);
  pb.setMax(1294);
  pb.setValue(1000);
  EXPECT_THROW(pb.setValue(1295), Error);
  EXPECT_THROW(pb.setValue(-1), Error);
  EXPECT_EQ(pb.Value(), 1000);
  pb.setValue(1294);
  EXPECT_EQ(pb.Value(), 1294);
}

TEST(Form, ClicksAndTheCloseBoxArriveThroughTheLoop) {
  TestForm f;
  f.Show();
  f.click("ok");
  EXPECT_EQ(f.clicks, 0) << "not before the loop runs";
  pumpMessages();
  EXPECT_EQ(f.clicks, 1);
  f.closeBox();
  pumpMessages();
  EXPECT_FALSE(f.loaded());
  f.Show();
  // This click is still in the queue when the window is unloaded and shown again. The form object
  // is the same, but its button is a new one, so the loop must not deliver the click.
  f.click("ok");
  f.Unload();
  f.Show();
  pumpMessages();
  EXPECT_EQ(f.clicks, 1) << "a click meant for an earlier load of the window is dropped";
}

// The window is unloaded while visible, and the record shows no Hidden event before Unloaded; code
// that waits for Hidden alone would miss this way of closing.
TEST(Form, ObserverSeesEveryChange) {
  std::vector<FormEvent> seen;
  auto old = setFormObserver([&](const Form&, FormEvent e, const Control*) { seen.push_back(e); });
  {
    TestForm f;
    f.Show();
    f.label().setCaption("x");
    f.Unload();
  }
  // The form is already destroyed here. Its destructor ran with the observer still in place and
  // added nothing, since the window was unloaded before.
  setFormObserver(old);
  EXPECT_EQ(seen, (std::vector<FormEvent>{FormEvent::Loaded, FormEvent::Shown,
                                          FormEvent::ControlChanged, FormEvent::Unloaded}));
}

}  // namespace
}  // namespace tavro::ui

namespace tavro {
namespace {

TEST(WindowsApi, ReportsChangesAndPressesButtonsOfThisThreadsWindows) {
  struct Seen {
    std::string window, control, text;
    WindowChange change;
  };
  std::vector<Seen> seen;
  setWindowObserver([&](const WindowView& w, WindowChange c, const ControlView* cv) {
    // Names and texts are copied into strings, because the records are read after the form is
    // gone.
    seen.push_back({std::string(w.name), cv ? std::string(cv->name) : "", cv ? std::string(cv->text) : "", c});
  });
  {
    ui::TestFormForApi f;
    f.Show();
    f.label().setCaption("hello");
    // The result says whether the window and button were found, not that the click was handled;
    // the handler runs in pumpMessages below. An unknown button or window gives false.
    EXPECT_TRUE(pressButton("frmTestApi", "ok"));
    EXPECT_FALSE(pressButton("frmTestApi", "nothing"));
    EXPECT_FALSE(pressButton("frmNone", "ok"));
    pumpMessages();
    EXPECT_EQ(f.clicks, 1);
    EXPECT_TRUE(pressCloseBox("frmTestApi"));
    pumpMessages();
    EXPECT_FALSE(f.loaded());
    EXPECT_FALSE(pressCloseBox("frmTestApi")) << "not loaded any more";
  }
  setWindowObserver(nullptr);
  // An assertion that stops the test, since the lines below index the vector up to 2 and read its
  // last element.
  ASSERT_GE(seen.size(), 4u);
  EXPECT_EQ(seen[0].change, WindowChange::Loaded);
  EXPECT_EQ(seen[1].change, WindowChange::Shown);
  EXPECT_EQ(seen[2].change, WindowChange::ControlChanged);
  EXPECT_EQ(seen[2].control, "lbl");
  EXPECT_EQ(seen[2].text, "hello");
  EXPECT_EQ(seen.back().change, WindowChange::Unloaded);
}

}  // namespace
}  // namespace tavro

namespace tavro::ui {
namespace {

// A window that was not moved writes nothing back: another process's change
// made while it was open stays. One that was moved saves where it moved.
TEST(WindowPosition, AnUnmovedWindowLeavesAnotherWritersPosition) {
  testing::TempUserDirs dirs;
  platform::saveSetting("tavro", "frmTest", "MainLeft", "5");
  platform::saveSetting("tavro", "frmTest", "MainTop", "6");
  TestForm form;
  restorePosition(form);
  EXPECT_EQ(form.Left(), 5);
  // The form still holds 5 while the store now says 7. Writing the form's value back without a
  // check would undo the other change.
  platform::saveSetting("tavro", "frmTest", "MainLeft", "7");  // another process
  savePosition(form);
  EXPECT_EQ(platform::getSetting("tavro", "frmTest", "MainLeft", ""), "7");
  EXPECT_EQ(platform::getSetting("tavro", "frmTest", "MainTop", ""), "6");

  // Reads the 7 into the form, so moving only the top afterwards leaves the left edge at 7 and not
  // at the 5 of the first restore.
  restorePosition(form);
  form.setTop(40);
  savePosition(form);
  EXPECT_EQ(platform::getSetting("tavro", "frmTest", "MainLeft", ""), "7");
  EXPECT_EQ(platform::getSetting("tavro", "frmTest", "MainTop", ""), "40");
}

}  // namespace
}  // namespace tavro::ui
