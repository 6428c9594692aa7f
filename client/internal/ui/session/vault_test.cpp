// The password vault over the in-memory keychain.
#include <gtest/gtest.h>

#include <thread>

#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/session/vault.h"

namespace ui {
namespace {

const std::string kID = "123456789012", kOther = "210987654321";

// Lets the UI thread serve a task's hand-offs until the task is done.
void pump(testing::harness& h, const std::atomic<bool>& done) {
  // The task blocks in its hand-off until the UI thread serves it, so joining without this loop
  // would leave both waiting for each other. The deadline ends the loop if the task gets stuck.
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done && std::chrono::steady_clock::now() < end) {
    h.settle(1);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The store must be declared before the harness: members are built in order, and the harness's
// install function reads it. The tests share it with the vault, so they can plant items or look at
// them without going through the vault's functions.
struct vaultFixture {
  std::shared_ptr<platform::MemoryKeychain> store = std::make_shared<platform::MemoryKeychain>();
  testing::harness h{{.install = [this](appState& s) {
    s.vault = std::make_shared<keychain>(store);
  }}};
  appState& s() { return h.s(); }
  std::vector<std::string> listed() { return s().app->Prefs().StringList(key::savedPasswords); }
};

TEST(Vault, SaveListsOnceKeepsTheNewerPasswordAndForgetUnlists) {
  vaultFixture f;
  base::Context ctx = base::Background();
  EXPECT_FALSE(passwordSaved(f.s(), kID));
  // An error converts to true when set, so EXPECT_FALSE here means that the save succeeded.
  EXPECT_FALSE(savePassword(f.s(), ctx, kID, "first device password"));
  EXPECT_FALSE(savePassword(f.s(), ctx, kOther, "other device password"));
  EXPECT_FALSE(savePassword(f.s(), ctx, kID, "newer device password"));
  // Three saves leave two entries in the order of their first save: the second save for kID
  // replaced the value and did not list it again.
  EXPECT_EQ(f.listed(), (std::vector<std::string>{kID, kOther}));
  EXPECT_EQ(f.store->Size(), 2u);
  EXPECT_TRUE(passwordSaved(f.s(), kID));
  EXPECT_EQ(savedPassword(f.s(), ctx, kID), "newer device password");

  forgetPassword(f.s(), ctx, kID);
  EXPECT_EQ(f.listed(), (std::vector<std::string>{kOther}));
  // Forgetting has to clear both places, the list above and the item itself.
  EXPECT_FALSE(f.store->Load(kID).has_value());
  EXPECT_EQ(savedPassword(f.s(), ctx, kID), "");
  // From a worker, as the directory calls it, the same.
  std::atomic<bool> done{false};
  std::thread t([&] {
    forgetPassword(f.s(), base::Background(), kOther);
    done = true;
  });
  // The hand-offs of forgetPassword are served here, before the join.
  pump(f.h, done);
  t.join();
  EXPECT_TRUE(f.listed().empty());
  EXPECT_EQ(f.store->Size(), 0u);
}

TEST(Vault, WhatIsNotOfferedOrNotTouched) {
  vaultFixture f;
  base::Context ctx = base::Background();
  // Listed, but the item is too short, not text, blank or missing: no saved password.
  f.s().app->Prefs().SetStringList(key::savedPasswords, {kID});
  // The first value has 11 characters, one fewer than the one accepted below. The second has
  // enough bytes but is not valid UTF-8.
  for (std::string stored : {std::string("eleven char"), std::string("\xff\xfe\xfd\xfc long text"),
                             std::string("              ")}) {
    // Put goes straight to the store, since savePassword is not meant to be part of this check.
    f.store->Put(kID, stored);
    EXPECT_EQ(savedPassword(f.s(), ctx, kID), "") << stored;
  }
  f.store->Remove(kID);
  EXPECT_EQ(savedPassword(f.s(), ctx, kID), "");
  f.store->Put(kID, "twelve chars");
  EXPECT_EQ(savedPassword(f.s(), ctx, kID), "twelve chars");

  // An ID that was never listed is left alone, even with an item in the keychain.
  f.store->Put(kOther, "unlisted password");
  forgetPassword(f.s(), ctx, kOther);
  EXPECT_EQ(f.store->Load(kOther).value_or(""), "unlisted password");
  // The item exists, but without a listing savedPassword returns before loading it.
  EXPECT_EQ(savedPassword(f.s(), ctx, kOther), "");

  // A refused write lists nothing, and its reason waits for the ID's next password page until
  // a save succeeds.
  f.store->SetRefuse(true);
  EXPECT_EQ(saveProblem(f.s(), "333333333333"), "");
  // Here a true result is the expected refusal; the list checked next must still hold kID alone.
  EXPECT_TRUE(savePassword(f.s(), ctx, "333333333333", "refused password"));
  EXPECT_EQ(f.listed(), (std::vector<std::string>{kID}));
  EXPECT_EQ(saveProblem(f.s(), "333333333333"),
            "Could not save the password: the keyring refused it");
  // The next refusal replaces the first one for this ID, and the text changes from "refused it" to
  // "stayed locked".
  f.store->SetRefusal(platform::ErrKeyringLocked);
  EXPECT_TRUE(savePassword(f.s(), ctx, "333333333333", "refused password").Same(
      platform::ErrKeyringLocked));
  EXPECT_EQ(saveProblem(f.s(), "333333333333"),
            "Could not save the password: the keyring stayed locked");
  // Refusals are kept by ID, so another device's page shows nothing.
  EXPECT_EQ(saveProblem(f.s(), kOther), "");
  f.store->SetRefuse(false);
  // Success erases the kept reason and appends the ID after kID.
  EXPECT_FALSE(savePassword(f.s(), ctx, "333333333333", "accepted password"));
  EXPECT_EQ(saveProblem(f.s(), "333333333333"), "");
  EXPECT_EQ(f.listed(), (std::vector<std::string>{kID, "333333333333"}));
}

TEST(Vault, WithoutAVaultNothingIsSavedOrAsked) {
  testing::harness h({.install = [](appState& s) { s.vault = nullptr; }});
  base::Context ctx = base::Background();
  h.s().app->Prefs().SetStringList(key::savedPasswords, {kID});
  // The ID is listed, yet without a vault it does not count as saved.
  EXPECT_FALSE(passwordSaved(h.s(), kID));
  // The missing vault is reported as an error, and the list keeps its single entry.
  EXPECT_TRUE(savePassword(h.s(), ctx, kOther, "some device password"));
  EXPECT_EQ(h.s().app->Prefs().StringList(key::savedPasswords), std::vector<std::string>{kID});
  EXPECT_EQ(savedPassword(h.s(), ctx, kID), "");
}

TEST(Vault, TasksReachThePreferencesThroughTheUIThread) {
  vaultFixture f;
  std::atomic<bool> done{false};
  std::string read;
  std::thread t([&] {
    base::Context ctx = base::Background();
    EXPECT_FALSE(savePassword(f.s(), ctx, kID, "saved from a task"));
    // The test thread reads this string only after the join, so it needs no lock.
    read = savedPassword(f.s(), ctx, kID);
    done = true;
  });
  pump(f.h, done);
  t.join();
  EXPECT_EQ(read, "saved from a task");
  EXPECT_EQ(f.listed(), std::vector<std::string>{kID});
}

}  // namespace
}  // namespace ui
