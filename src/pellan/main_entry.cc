#include "pellan/main_entry.h"

#include <stdlib.h>
#include <time.h>

#include <climits>
#include <cstdint>
#include <iostream>

#include "app/desk_page.h"
#include "brova/log/log.h"
#include "pellan/program_setup.h"

namespace pellan {

Entry DefaultEntry() {
  Entry e;
  e.desk_await_old = app::DeskAwaitOld;
  // The desktop launcher is not part of this program yet: every start is a command line.
  e.desk_launch = [](const std::vector<std::string>&) { return false; };
  e.actions = DefaultMainActions();
  e.views = ViewStandIns();
  return e;
}

void UseUTC() {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
}

int Main(const std::vector<std::string>& args, const Entry& entry) {
  UseUTC();
  if (entry.desk_await_old) entry.desk_await_old();
  if (entry.desk_launch && entry.desk_launch(args)) return 0;

  app::Application application = BuildApplication(entry.actions, {});
  // Before the before-hook: the line shows at the logger's start-up level.
  if (brova::Error err = RefuseNarrowBuild(static_cast<int>(sizeof(intptr_t) * CHAR_BIT))) {
    brova::log::Fatal(err.Message());
  }
  for (const app::Command& v : entry.views) application.commands.push_back(v);

  brova::Error err = app::Run(application, AnyOrder(args), std::cout, std::cerr);
  if (err.Is(app::ErrUsage())) return 1;  // the parser printed the usage already
  if (err) brova::log::Fatal(err.Message());
  return 0;
}

int ProcessMain(int argc, char** argv) {
  // Nothing may start a task before the time zone is set.
  UseUTC();
  SetUpProgram();
  return Main(std::vector<std::string>(argv, argv + argc), DefaultEntry());
}

}  // namespace pellan
