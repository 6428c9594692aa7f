// The local passwords and the Access settings page.
//
// The device password is kept as the engine's verifier; the local workspace password as a
// salted PBKDF2 check value; the password-login grant as a hash over both stored values, so
// that changing either one turns password login off until the grant is stored again.
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <algorithm>
#include <array>
#include <optional>

#include "agent/attended/link/password.h"
#include "base/crypto.h"
#include "base/json.h"
#include "client/internal/ui/account/account_work.h"
#include "client/internal/ui/settings/permissions_page.h"
#include "client/internal/ui/app/prefs.h"
#include "client/internal/ui/settings/access_page.h"
#include "client/internal/ui/look/widgets.h"
#include "client/internal/ui/settings/settings.h"

namespace ui {

namespace {

// The count is not stored beside the check value. Changing it, or either size below, would make
// every stored local password stop matching.
constexpr int kLocalIterations = 600000;
constexpr size_t kSaltBytes = 16;
constexpr size_t kKeyBytes = 32;
constexpr size_t kMaxPasswordBytes = 512;
// The minimum counts code points but the maximum counts bytes, so 200 characters of three bytes
// each are too long at 600 bytes.
constexpr size_t kMinPasswordRunes = 12;

// Code points, each invalid byte counting as one.
size_t runes(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    base::DecodeUtf8(s, i, &len);
    // A length of 0 still moves on by one byte, so the loop ends on any input.
    i += len ? len : 1;
    ++n;
  }
  return n;
}

// The PBKDF2-HMAC-SHA256 key of a password and a salt of kSaltBytes; none when the derivation
// fails.
std::optional<std::array<uint8_t, kKeyBytes>> derive(std::string_view password,
                                                     const uint8_t* salt) {
  std::array<uint8_t, kKeyBytes> key{};
  // The salt must point to at least 16 readable bytes. Both callers limit the password to 512
  // bytes first, which keeps the cast to int in range.
  if (PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()), salt,
                        static_cast<int>(kSaltBytes), kLocalIterations, EVP_sha256(),
                        static_cast<int>(kKeyBytes), key.data()) != 1)
    return std::nullopt;
  return key;
}

}  // namespace

std::string grantFor(kit::Preferences& p) {
  std::string verifier = p.String(key::desktopZeduvorionSCRAMv1);
  // Without a device password there is nothing to grant; a missing local password is allowed and
  // hashed as empty.
  if (verifier.empty()) return {};
  std::string local = p.String(key::workspaceLocalCheckV1);
  std::string data = verifier;
  // The zero byte marks where the verifier ends, so that moving characters from one value to the
  // other changes the hash.
  data.push_back('\0');
  data += local;
  base::Sha256Digest d = base::Sha256(std::string_view(data));
  return base::Base64Encode(base::ByteView(d.data(), d.size()), base::Base64Kind::RawStd);
}

bool passwordLoginEnabled(kit::Preferences& p) {
  std::string stored = p.String(key::desktopPasswordLoginV1);
  // The test for empty comes first because grantFor gives "" without a verifier, and two empty
  // strings would otherwise count as a grant.
  return !stored.empty() && stored == grantFor(p);
}

base::Result<std::string> newLocalCheck(std::string_view password) {
  if (runes(password) < kMinPasswordRunes || password.size() > kMaxPasswordBytes)
    return {{}, ErrInvalidLength};
  // Salt and key lie back to back, 16 + 32 = 48 bytes, which is 64 characters in unpadded Base64.
  // matchesLock takes them apart at the same offsets.
  std::array<uint8_t, kSaltBytes + kKeyBytes> value{};
  // Fills only the first 16 bytes; derive reads the salt from there, and the key is copied in
  // behind it.
  if (RAND_bytes(value.data(), static_cast<int>(kSaltBytes)) != 1)
    return {{}, base::NewError("random source failed")};
  std::optional<std::array<uint8_t, kKeyBytes>> key = derive(password, value.data());
  if (!key) return {{}, base::NewError("key derivation failed")};
  std::copy(key->begin(), key->end(), value.begin() + kSaltBytes);
  return {base::Base64Encode(base::ByteView(value.data(), value.size()), base::Base64Kind::RawStd),
          {}};
}

bool matchesLock(std::string_view stored, std::string_view password) {
  auto [raw, err] = base::Base64Decode(stored, base::Base64Kind::RawStd);
  // The exact size is checked before derive reads the salt and the comparison reads the key. A
  // missing or damaged value thus matches no password.
  if (err || raw.size() != kSaltBytes + kKeyBytes) return false;
  // An overlong password cannot have been stored, so it is refused before the slow derivation.
  if (password.size() > kMaxPasswordBytes) return false;
  std::optional<std::array<uint8_t, kKeyBytes>> key = derive(password, raw.data());
  if (!key) return false;
  // The comparison takes the same time wherever the first difference lies.
  return CRYPTO_memcmp(key->data(), raw.data() + kSaltBytes, kKeyBytes) == 0;
}

std::string devicePasswordLabel(appState& s) {
  kit::Preferences& p = s.app->Prefs();
  // Login is asked first, since it implies a stored verifier; the second test then finds a
  // password whose grant is missing or no longer fits.
  if (passwordLoginEnabled(p)) return s.tr("Device password · On");
  if (!p.String(key::desktopZeduvorionSCRAMv1).empty()) return s.tr("Password + approval");
  return s.tr("Set device password");
}

namespace {

// One password panel (the device password or the local workspace password): its entries,
// check box and buttons are its children, and their actions run only while it is there.
class passwordPanelView : public QWidget {
 public:
  passwordPanelView(appState& s, bool device);

 private:
  appState* s = nullptr;
  bool device = false;
  // The preference this panel edits. A name before :: is looked up only among namespaces, types
  // and templates, so key::… in the methods still means the namespace.
  std::string key;
  QLineEdit *current = nullptr, *fresh = nullptr, *confirm = nullptr, *workspace = nullptr;
  QCheckBox* useWorkspace = nullptr;
  QLabel* error = nullptr;

  void fail(const std::string& text) {
    if (!error) return;
    error->setText(kit::Q(text));
    error->show();
  }
  static void empty(QLineEdit* e) {
    if (e) e->clear();
  }
  static std::string text(QLineEdit* e) { return e ? kit::Utf8(e->text()) : std::string(); }

  // Ticking changes what the workspace entry is for: its text becomes the device password too. The
  // three entries are therefore emptied, and the two for a new password are hidden, as apply does
  // not use their text then.
  void ticked(bool on) {
    empty(workspace);
    empty(fresh);
    empty(confirm);
    if (error) error->hide();
    if (fresh) fresh->setVisible(!on);
    if (confirm) confirm->setVisible(!on);
    if (workspace)
      workspace->setPlaceholderText(
          kit::Q(on ? s->tr("Enter your workspace password to enable remote access")
                    : s->tr("Local workspace password · for setup only")));
  }

  // Saves or removes the panel's password. The preferences are read again here, because they may
  // have changed since the panel was built. All checks come before the first write, so a failed
  // one leaves the settings as they were.
  void apply(bool remove) {
    kit::Preferences& p = s->app->Prefs();
    std::string verifier = p.String(key::desktopZeduvorionSCRAMv1);
    std::string local = p.String(key::workspaceLocalCheckV1);
    std::string stored = p.String(key);
    bool ticked = useWorkspace && useWorkspace->isChecked();
    // Repeats the condition under which the constructor shows the box. If a device password has
    // been set or the local one removed since, the tick no longer applies.
    if (ticked && !(device && !local.empty() && verifier.empty())) {
      empty(workspace);
      fail(s->tr("Access settings changed. Reopen Access."));
      return;
    }
    // Applies to removal as well: a stored password must be entered before it can be replaced or
    // dropped.
    if (!stored.empty()) {
      bool ok = device ? attended::MatchesZeduvorionPassword(stored, text(current))
                       : matchesLock(stored, text(current));
      if (!ok) {
        empty(current);
        fail(s->tr("Incorrect current password."));
        return;
      }
    }
    // Setting or changing the device password needs the local one when it exists; removing it does
    // not. With the box ticked, this also verifies the text that becomes the device password
    // below.
    if (device && !remove && !local.empty() && !matchesLock(local, text(workspace))) {
      empty(workspace);
      fail(s->tr("Enter the local workspace password to authorize setup."));
      return;
    }
    if (remove) {
      p.Remove(key);
    } else {
      // With the box ticked both entries are hidden and were emptied, so they compare equal.
      if (text(fresh) != text(confirm)) {
        fail(s->tr("Passwords do not match."));
        return;
      }
      std::string password = ticked ? text(workspace) : text(fresh);
      // A blank new password keeps the current one, which has been checked above. With approval
      // required, entering only the current password and saving therefore stores a new verifier
      // for it and turns login on.
      if (device && password.empty() && !verifier.empty()) password = text(current);
      auto [value, err] =
          device ? attended::NewZeduvorionPassword(password) : newLocalCheck(password);
      if (err) {
        fail(s->tr("Use at least 12 characters and at most 512 bytes."));
        return;
      }
      p.SetString(key, value);
    }
    std::string success = device ? s->tr("Device password settings updated.")
                                 : s->tr("Local password settings updated.");
    // The grant covers both stored values, so changing the local password or removing the device
    // password voids it. Removing it here leaves no stale grant behind.
    if (!device || remove) {
      p.Remove(key::desktopPasswordLoginV1);
    } else {
      // Must follow the SetString above: grantFor hashes the verifier that is stored at this
      // moment.
      p.SetString(key::desktopPasswordLoginV1, grantFor(p));
      success = s->tr("Password login is on. No per-session approval is required.");
    }
    empty(workspace);
    empty(current);
    empty(fresh);
    empty(confirm);
    // Reopening the page can delete this panel, so from here on only local copies are used,
    // success among them.
    appState* sp = s;
    openSettingsPage(*sp, settingsPage::access);
    kit::ShowInformation(sp->window, sp->tr("Access"), success, std::string(sp->ui.T.S("OK")));
  }
};

QLineEdit* hiddenEntry(const std::string& placeholder, const char* name) {
  QLineEdit* e = kit::Entry(placeholder);
  e->setEchoMode(QLineEdit::Password);
  e->setObjectName(name);
  return e;
}

passwordPanelView::passwordPanelView(appState& s, bool device) : s(&s), device(device) {
  // These flags decide what the panel shows, and they are not updated later. Changes reopen the
  // whole page instead.
  kit::Preferences& p = s.app->Prefs();
  key = device ? key::desktopZeduvorionSCRAMv1 : key::workspaceLocalCheckV1;
  bool verifier = !p.String(key::desktopZeduvorionSCRAMv1).empty();
  bool local = !p.String(key::workspaceLocalCheckV1).empty();
  bool stored = !p.String(key).empty();
  bool login = passwordLoginEnabled(p);

  std::string title = device ? s.tr("Device password") : s.tr("Local workspace password");
  std::string note =
      device ? s.tr(
                   "While this app accepts requests, anyone who knows this device’s ID and "
                   "password can see and control it without further approval. View only still "
                   "limits control. Without the password a request waits for your approval. Use "
                   "a unique password.")
             : s.tr(
                   "Only for manual approval and local setup. Changing this setting restores "
                   "manual approval.");
  std::string state;
  if (device && login) {
    state = s.tr(" · No approval needed");
  } else if (device && verifier) {
    state = s.tr(" · Approval required");
  } else if (stored) {
    state = s.tr(" · On");
  } else {
    state = s.tr(" · Off");
    if (device && local)
      note = s.tr(
                 "Your workspace password only unlocks approvals on this computer. Set a device "
                 "password below to connect remotely. ") +
             note;
  }
  QLabel* status = kit::Label(title + state, {.bold = true, .size = "subHeadingText"});
  status->setObjectName("passwordStatus");
  QLabel* noteLabel = kit::Label(note, {.importance = kit::Importance::Low, .wrap = true});
  noteLabel->setObjectName("passwordNote");

  current = hiddenEntry(s.tr("Current password"), "currentPassword");
  current->setVisible(stored);
  QCheckBox* use = kit::Check(s.tr("Use my workspace password for this device"), false, nullptr);
  use->setObjectName("useWorkspacePassword");
  // Offered only for the first device password and only when there is a workspace password to
  // reuse.
  use->setVisible(device && local && !verifier);
  useWorkspace = use;
  fresh = hiddenEntry(device && verifier ? s.tr("New password · leave blank to keep current")
                                         : s.tr("New password · at least 12 characters"),
                      "newPassword");
  confirm = hiddenEntry(s.tr("Confirm new password"), "confirmPassword");
  workspace = hiddenEntry(s.tr("Local workspace password · for setup only"), "workspacePassword");
  workspace->setVisible(device && local);
  error = kit::Label("", {.importance = kit::Importance::Low, .wrap = true});
  error->setObjectName("passwordError");
  error->hide();

  connect(use, &QCheckBox::toggled, this, [this](bool on) { ticked(on); });
  QPushButton* save = kit::Button(
      device ? s.tr("Save and allow password access without approval") : s.tr("Save password"),
      QIcon(), [this] { apply(false); }, device ? kit::Importance::High : kit::Importance::Medium);
  save->setObjectName("savePassword");
  appState* sp = &s;
  // Drops the grant alone. The verifier stays, so the reopened panel shows that approval is
  // required, and saving with the current password can turn login on again. The action holds the
  // state and not the panel, which the reopening can delete.
  QPushButton* again = kit::Button(
      s.tr("Require approval again"), QIcon(),
      [sp] {
        sp->app->Prefs().Remove(key::desktopPasswordLoginV1);
        openSettingsPage(*sp, settingsPage::access);
      },
      kit::Importance::Low);
  again->setObjectName("requireApproval");
  again->setVisible(device && login);
  QPushButton* remove = kit::Button(
      s.tr("Remove password"), QIcon(), [this] { apply(true); }, kit::Importance::Low);
  remove->setObjectName("removePassword");
  remove->setVisible(stored);

  setLayout(new kit::BoxLayout(true, -1));
  // Sets the order from top to bottom. Hidden widgets are added too, as ticked may show them
  // again.
  for (QWidget* w : std::initializer_list<QWidget*>{status, noteLabel, current, use, fresh, confirm,
                                                    workspace, error, save, again, remove})
    layout()->addWidget(w);
  setObjectName(device ? "devicePanel" : "localPanel");
}

}  // namespace

QWidget* passwordPanel(appState& s, bool device) { return new passwordPanelView(s, device); }

QWidget* accessPage(appState& s) {
  // The title is fixed when the page is built, so a change of the local password shows only after
  // the page is reopened, as apply does.
  bool local = !s.app->Prefs().String(key::workspaceLocalCheckV1).empty();
  QWidget* lock =
      accordion(local ? s.tr("Local approval lock · On") : s.tr("Local approval lock · Off"),
                passwordPanel(s, false));
  lock->setObjectName("localLock");
  QWidget* page = kit::VBox(
      {passwordPanel(s, true), separator(), desktopSettings(s, work(s).life), separator(), lock});
  page->setObjectName("accessPage");
  return page;
}

}  // namespace ui
