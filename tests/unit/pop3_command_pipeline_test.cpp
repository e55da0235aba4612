#include <gtest/gtest.h>

#include <string>

#include "pop3/command_pipeline.h"

namespace tavro::pop3 {
namespace {

using Command = CommandPipeline::Command;

TEST(CommandPipelineTest, CommandsGoOutInOneWriteAndAreDueInOrder) {
  CommandPipeline p;
  EXPECT_TRUE(p.idle());
  EXPECT_EQ(p.takeWrite(), "");
  p.add(Command::List);
  p.add(Command::Uidl);
  p.add(Command::Top, 3);
  p.add(Command::Retr, 12);
  p.add(Command::Dele, 12);
  EXPECT_EQ(p.takeWrite(), "LIST\r\nUIDL\r\nTOP 3 0\r\nRETR 12\r\nDELE 12\r\n");
  EXPECT_EQ(p.takeWrite(), "") << "a write goes out once";
  const Command order[] = {Command::List, Command::Uidl, Command::Top, Command::Retr, Command::Dele};
  const int32_t numbers[] = {0, 0, 3, 12, 12};
  for (size_t i = 0; i < 5; ++i) {
    ASSERT_FALSE(p.idle());
    EXPECT_EQ(p.next().command, order[i]);
    EXPECT_EQ(p.next().n, numbers[i]);
    p.pop();
  }
  EXPECT_TRUE(p.idle());
}

TEST(CommandPipelineTest, FetchesStayWithinTheWindow) {
  CommandPipeline p;
  EXPECT_EQ(p.window(), 1);
  p.setWindow(3);
  int32_t asked = 0;
  while (p.roomForFetch()) p.add(Command::Retr, ++asked);
  EXPECT_EQ(asked, 3);
  // A DELE is no fetch: it leaves the window as it is.
  p.add(Command::Dele, 9);
  EXPECT_FALSE(p.roomForFetch());
  EXPECT_EQ(p.fetchesOut(), 3);
  p.pop();  // RETR 1 read
  EXPECT_TRUE(p.roomForFetch());
  p.add(Command::Top, 4);
  EXPECT_FALSE(p.roomForFetch());
  EXPECT_EQ(p.takeWrite(), "RETR 1\r\nRETR 2\r\nRETR 3\r\nDELE 9\r\nTOP 4 0\r\n");
  p.pop();  // RETR 2
  p.pop();  // RETR 3
  EXPECT_EQ(p.fetchesOut(), 1);
  p.pop();  // DELE 9
  EXPECT_EQ(p.fetchesOut(), 1);
  p.pop();  // TOP 4
  EXPECT_EQ(p.fetchesOut(), 0);
  p.pop();  // nothing due: nothing changes
  EXPECT_TRUE(p.idle());
  EXPECT_EQ(p.fetchesOut(), 0);
}

TEST(CommandPipelineTest, NothingGoesAfterQuitAndTheRestIsDrained) {
  CommandPipeline p;
  p.setWindow(8);
  p.add(Command::Retr, 5);
  p.add(Command::Retr, 4);
  EXPECT_FALSE(p.quitSent());
  p.add(Command::Quit);
  EXPECT_TRUE(p.quitSent());
  p.add(Command::Dele, 5);
  p.add(Command::Quit);
  EXPECT_EQ(p.takeWrite(), "RETR 5\r\nRETR 4\r\nQUIT\r\n");
  EXPECT_EQ(p.dueCount(), 3u);
  p.pop();
  p.pop();
  EXPECT_EQ(p.next().command, Command::Quit);
  p.pop();
  EXPECT_TRUE(p.idle());
  p.reset();
  EXPECT_FALSE(p.quitSent());
  EXPECT_EQ(p.window(), 1);
  EXPECT_EQ(p.fetchesOut(), 0);
}

}  // namespace
}  // namespace tavro::pop3
