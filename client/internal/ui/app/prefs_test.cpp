/*
 * Checks that a preference's table row, its stored value and the check box built on it agree,
 * including keys whose box shows the opposite of what is stored. findPrefKey supplies the row,
 * desktopToggle builds the box from label, key and inversion, and prefBool reads a value with the
 * row's default behind it. Each test starts from its own harness, so nothing stored by one reaches
 * another.
 */
#include "client/internal/ui/reception/reception.h"
#include "client/internal/ui/app/prefs.h"

#include <gtest/gtest.h>

#include <QCheckBox>

#include "client/internal/ui/testing/harness.h"
#include "client/internal/ui/reception/incoming.h"

namespace ui {
namespace {

TEST(Prefs, FreshProfileCheckBoxes) {
  testing::harness h;
  appState& s = h.s();
  // Checked on a fresh profile: the default true of playStartup and every inverted key.
  const char* checked[] = {key::playStartup,        key::noFocus,
                           key::hideSessionKeys,    key::noRecent,
                           key::noDiscoveryHistory, key::quitOnClose};
  const char* unchecked[] = {key::startFavorites, key::notifyRequest, key::soundRequest};
  for (const char* k : checked) {
    const prefKey* row = findPrefKey(k);
    // Some rows may have no label; stop here, because the next line hands it to the box.
    ASSERT_TRUE(row && row->label) << k;
    QCheckBox* box = desktopToggle(s, row->label, k, row->inverted, false);
    EXPECT_TRUE(box->isChecked()) << k;
    delete box;
  }
  for (const char* k : unchecked) {
    const prefKey* row = findPrefKey(k);
    ASSERT_TRUE(row && row->label) << k;
    QCheckBox* box = desktopToggle(s, row->label, k, row->inverted, false);
    EXPECT_FALSE(box->isChecked()) << k;
    delete box;
  }
}

TEST(Prefs, InvertedBoxStoresTheOffSideAndRestarts) {
  testing::harness h;
  appState& s = h.s();
  // A reference, so the later reads see the running count, not a snapshot.
  const int& restarts = receptionSeams(s).listens;
  QCheckBox* box = desktopToggle(s, "Receive requests while open", key::pauseIncoming, true, true);
  EXPECT_TRUE(box->isChecked());
  int before = restarts;
  box->click();
  EXPECT_TRUE(s.app->Prefs().Bool(key::pauseIncoming));
  EXPECT_EQ(restarts, before + 1);
  delete box;
  // A second box has only the stored value to go by: true was saved, so the inverted box comes up
  // unchecked.
  QCheckBox* again =
      desktopToggle(s, "Receive requests while open", key::pauseIncoming, true, true);
  EXPECT_FALSE(again->isChecked()) << "read back inverted";
  delete again;

  // View only in the sandbox: checked, disabled, stores nothing.
  h.shell().sandboxed = true;
  QCheckBox* view = desktopToggle(s, "View only", key::viewOnly, false, true);
  EXPECT_TRUE(view->isChecked());
  EXPECT_FALSE(view->isEnabled());
  EXPECT_FALSE(s.app->Prefs().Has(key::viewOnly));
  delete view;
}

TEST(Prefs, Table) {
  // Matching by prefix returns the shared row, whose name is the bare prefix and not the key asked
  // for.
  ASSERT_TRUE(findPrefKey("deskName.123456789012"));
  EXPECT_STREQ(findPrefKey("deskName.123456789012")->name, key::deskNamePrefix);
  EXPECT_EQ(findPrefKey("deskName."), nullptr) << "a prefix alone is no key";
  EXPECT_EQ(findPrefKey("loginItem.com.orvu.zeduvor")->type, prefType::boolean);
  EXPECT_EQ(findPrefKey(key::terminalText)->numberDefault, 13);
  EXPECT_EQ(findPrefKey("nothing"), nullptr);
  testing::harness h;
  EXPECT_TRUE(prefBool(h.s().app->Prefs(), key::playStartup));
  EXPECT_FALSE(prefBool(h.s().app->Prefs(), key::startFavorites));
}

}  // namespace
}  // namespace ui
