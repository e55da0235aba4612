// The seam every session drives a window through: the window's own session
// is its driver until another drives it for a while.
#include "ui/driven_form.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tavro/loop.h"
#include "tests/support/test_host.h"

namespace tavro::ui {
namespace {

using Press = WindowDriver::Press;

// What the window's own session was told, in order.
struct OwnRecorder final : WindowDriver {
  std::vector<std::string> told;
  void pressed(Press p) override {
    told.push_back(p == Press::Stop ? "stop" : p == Press::Close ? "close" : "close box");
  }
  void controlsMade() override { told.push_back("made"); }
  void controlsGone() override { told.push_back("gone"); }
  void loaded() override { told.push_back("loaded"); }
  void unloading() override { told.push_back("unloading"); }
};

struct StopCounter final : DrivenForm::Driver {
  int stops = 0;
  void stopPressed() override { ++stops; }
};

class TestWindow final : public DrivenForm {
 public:
  explicit TestWindow(WindowDriver& own)
      : DrivenForm("frmDriven", FormStyle{.caption = "Driven", .closeBox = true}, 100, 300,
                   {.stop = "stop", .close = "close"}, own) {}
  using DrivenForm::leaveDriven;

 private:
  struct Controls {
    explicit Controls(Form& f)
        : stop(f, "stop", Rect{}, Font{}, "Stop"), close(f, "close", Rect{}, Font{}, "Close") {}
    Button stop, close;
  };
  void makeControls() override { c_ = std::make_unique<Controls>(*this); }
  void dropControls() override { c_.reset(); }
  std::unique_ptr<Controls> c_;
};

void press(Form& w, std::string_view button) {
  if (button == "box")
    w.closeBox();
  else
    w.click(button);
  pumpMessages();
}

TEST(DrivenForm, TheOwnSessionIsToldOfEveryPressAndOfTheWindowsLife) {
  testing::TempUserDirs dirs;
  OwnRecorder own;
  TestWindow w(own);
  w.Show();
  EXPECT_EQ(w.Height(), 100);
  press(w, "stop");
  press(w, "close");
  press(w, "box");
  press(w, "neither");
  EXPECT_TRUE(w.loaded()) << "what a press does is the driver's";
  w.Unload();
  EXPECT_EQ(own.told, (std::vector<std::string>{"made", "loaded", "stop", "close", "close box",
                                                "unloading", "gone"}));
}

TEST(DrivenForm, ASessionDrivingForAWhileGetsOneStopAndTheOwnOneNothing) {
  struct Case {
    const char* why;
    std::vector<std::string> presses;
    int stops;
    bool loadedAfter;
  };
  const Case cases[] = {
      {"stop twice", {"stop", "stop"}, 1, true},
      {"the close button closes too", {"close"}, 1, false},
      {"the close box after a stop", {"stop", "box"}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    testing::TempUserDirs dirs;
    OwnRecorder own;
    TestWindow w(own);
    StopCounter guest;
    ASSERT_TRUE(w.drive(guest, true));
    EXPECT_EQ(w.Height(), 300) << "debug mode: the debug height";
    for (const std::string& p : c.presses) press(w, p);
    EXPECT_EQ(guest.stops, c.stops);
    EXPECT_EQ(w.loaded(), c.loadedAfter);
    w.endDriven();
    w.Unload();
    EXPECT_TRUE(own.told.empty()) << "the own session stays untouched";
  }
}

TEST(DrivenForm, AWindowLeftOpenAfterTheDrivingSessionOnlyClosesAndGoesBackToItsOwn) {
  testing::TempUserDirs dirs;
  OwnRecorder own;
  TestWindow w(own);
  StopCounter guest;
  ASSERT_TRUE(w.drive(guest, true));
  w.endDriven();
  EXPECT_TRUE(w.loaded()) << "debug mode: left open";
  press(w, "stop");
  EXPECT_FALSE(w.loaded()) << "over: any way out closes it";
  EXPECT_EQ(guest.stops, 0);
  EXPECT_FALSE(w.driven());
  EXPECT_TRUE(own.told.empty());

  ASSERT_TRUE(w.drive(guest, true));
  w.endDriven();
  w.leaveDriven();  // the own session's call
  EXPECT_TRUE(w.loaded());
  EXPECT_EQ(own.told, (std::vector<std::string>{"made", "loaded"}));
  StopCounter another;
  EXPECT_FALSE(w.drive(another, false)) << "the own session has it loaded";
  w.Unload();
}

}  // namespace
}  // namespace tavro::ui
