/*
 * Checks how services are registered by name: the IDs derived from names, the lookups by name and
 * by ID, the refusal of duplicates, and reads from other threads while entries are added. Tests
 * that build their own ServiceRegistry do not affect one another; the one that goes through
 * RegisterNewServiceWithSuite leaves its entry in the registry shared by the process. The
 * registered constructors write a tag into a vector when run, which shows which of them the
 * registry kept.
 */
#include "brova/overlay/service_registry.h"

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "brova/base/bn256_suite.h"
#include "brova/base/ed25519.h"
#include "testing/uuidgen.h"

namespace {

using brova::NilServiceID;
using brova::ServiceID;
using brova::ServiceRegistry;

// Makes a constructor that records its tag when it is called, not when it is registered. It keeps
// the bare pointer, so the vector must outlive any call. The null it returns is a successful
// Result without a service.
brova::NewServiceFunc Constructor(int tag, std::vector<int>* calls) {
  return [tag, calls](std::shared_ptr<brova::Context>) -> brova::Result<std::shared_ptr<brova::Service>> {
    calls->push_back(tag);
    return nullptr;
  };
}

TEST(ServiceIDTest, IsTheNameBasedUuidOfTheBareName) {
  const testutil::Tool uuidgen = testutil::FindUuidgen();
  VIMO_REQUIRE_TOOL(uuidgen);
  // The names include a space and a slash, which must enter the ID unescaped to agree with the
  // outside tool.
  for (const char* name : {"MorvekService", "Status", "a b/c"}) {
    EXPECT_EQ(brova::ServiceIDOf(name).String(), testutil::UuidgenURL(uuidgen, name)) << name;
  }
  // The fixed value pins the ID independently of the tool.
  EXPECT_EQ(brova::ServiceIDOf("MorvekService").String(), "bf6fa9d9-fd19-5068-9a19-c11f2e67f20c");
  EXPECT_FALSE(brova::ServiceIDOf("A").Equal(brova::ServiceIDOf("a")));
  EXPECT_TRUE(NilServiceID.IsNil());
  EXPECT_EQ(NilServiceID.String(), "00000000-0000-0000-0000-000000000000");
  EXPECT_FALSE(brova::ServiceIDOf("").IsNil());
}

TEST(ServiceRegistryTest, LookupsAnswerInRegistrationOrder) {
  ServiceRegistry reg;
  std::vector<int> calls;
  auto bn = brova::Bn256();
  auto first = reg.Register("MorvekService", bn, Constructor(1, &calls));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, brova::ServiceIDOf("MorvekService"));
  // A service may be registered without a suite. Suite then returns null, the same answer as for
  // an unknown name, so null alone does not tell the two apart.
  ASSERT_TRUE(reg.Register("Plain", nullptr, Constructor(2, &calls)).has_value());
  ASSERT_TRUE(reg.Register("Edwards", brova::Ed25519Suite(), Constructor(3, &calls)).has_value());

  // The expected order is that of registration; sorted by name, "Edwards" would come first.
  EXPECT_EQ(reg.RegisteredServiceNames(),
            (std::vector<std::string>{"MorvekService", "Plain", "Edwards"}));
  EXPECT_EQ(reg.RegisteredServiceIDs(),
            (std::vector<ServiceID>{brova::ServiceIDOf("MorvekService"), brova::ServiceIDOf("Plain"),
                                    brova::ServiceIDOf("Edwards")}));
  EXPECT_EQ(reg.Suite("MorvekService"), bn);
  EXPECT_EQ(reg.Suite("Plain"), nullptr);
  EXPECT_EQ(reg.SuiteByID(brova::ServiceIDOf("Edwards"))->Name(), "Ed25519");
  EXPECT_EQ(reg.Name(brova::ServiceIDOf("Plain")), "Plain");

  // Unknown names and IDs are not errors: the lookups answer with a nil ID, an empty name, a null
  // suite or an empty constructor.
  EXPECT_TRUE(reg.ServiceID("Nobody").IsNil());
  EXPECT_EQ(reg.Name(brova::ServiceIDOf("Nobody")), "");
  EXPECT_EQ(reg.Suite("Nobody"), nullptr);
  EXPECT_EQ(reg.SuiteByID(NilServiceID), nullptr);
  EXPECT_FALSE(static_cast<bool>(reg.Constructor("Nobody")));
}

TEST(ServiceRegistryTest, SecondRegistrationFailsAndKeepsTheFirst) {
  ServiceRegistry reg;
  std::vector<int> calls;
  ASSERT_TRUE(reg.Register("MorvekService", brova::Bn256(), Constructor(1, &calls)).has_value());
  // Suite and tag both differ from the first registration, so a partial overwrite would show in
  // one of the checks below.
  auto again = reg.Register("MorvekService", nullptr, Constructor(2, &calls));
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "service MorvekService already registered");
  EXPECT_EQ(reg.RegisteredServiceNames().size(), 1u);
  EXPECT_EQ(reg.Suite("MorvekService"), brova::Bn256());
  ASSERT_TRUE(static_cast<bool>(reg.Constructor("MorvekService")));
  (void)reg.Constructor("MorvekService")(nullptr);
  // Running the stored constructor recorded 1 and not 2, so the first one was kept.
  EXPECT_EQ(calls, std::vector<int>{1});
}

TEST(ServiceRegistryTest, ProcessRegistryWrapsTheFailure) {
  std::vector<int> calls;
  // Must be a name that nothing else in the process registers, since the shared registry refuses a
  // second registration.
  const std::string name = "RegistryTestService";
  auto id = brova::RegisterNewServiceWithSuite(name, brova::Bn256(), Constructor(1, &calls));
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(brova::ServiceFactory().ServiceID(name), *id);
  EXPECT_EQ(brova::ServiceFactory().Name(*id), name);
  auto again = brova::RegisterNewServiceWithSuite(name, nullptr, Constructor(2, &calls));
  ASSERT_FALSE(again.has_value());
  // The process-wide function puts "register service: " in front of the registry's own message.
  EXPECT_EQ(again.error().Message(),
            "register service: service RegistryTestService already registered");
}

// Readers run while the start-up task registers: every answer is a whole entry.
TEST(ServiceRegistryTest, ReadersSeeWholeEntriesWhileRegistering) {
  ServiceRegistry reg;
  std::vector<int> calls;
  constexpr int kServices = 200;
  std::atomic<bool> done{false};
  // The readers count mismatches here, and the test checks the total once they have ended.
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 4; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const std::vector<std::string> names = reg.RegisteredServiceNames();
        for (const std::string& n : names) {
          // A name that appears in the list must be found by its ID at once. An entry that was
          // listed before its ID could be looked up would be counted as bad.
          if (reg.Name(brova::ServiceIDOf(n)) != n) bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < kServices; ++i) {
    // The constructors are stored but never run, so the vector they share is not touched by any
    // thread.
    ASSERT_TRUE(reg.Register("svc" + std::to_string(i), nullptr, Constructor(i, &calls)));
  }
  // Set only after the last registration, so the readers are not told to stop while entries are
  // still being added. They are joined before the count is read.
  done.store(true);
  for (std::thread& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(reg.RegisteredServiceNames().size(), static_cast<size_t>(kServices));
}

}  // namespace
