// The keychain's backends: the profile file, memory, and the Secret Service of a
// gnome-keyring-daemon on a private session bus.
#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>

#include "base/fs.h"
#include "platform/keychain.h"

namespace platform {
namespace {

namespace fs = std::filesystem;

struct tempDir {
  std::string dir;
  tempDir() {
    char t[] = "/tmp/keychain-XXXXXX";
    dir = ::mkdtemp(t);
  }
  ~tempDir() { fs::remove_all(dir); }
};

// The shared cases every backend must pass.
void storesReplacesAndRemoves(Keychain& k) {
  EXPECT_FALSE(k.Load("123456789012").has_value());
  ASSERT_TRUE(k.Save("123456789012", "first password"));
  ASSERT_TRUE(k.Save("210987654321", "other password"));
  ASSERT_TRUE(k.Save("123456789012", "newer password"));
  EXPECT_EQ(k.Load("123456789012").value_or(""), "newer password");
  EXPECT_EQ(k.Load("210987654321").value_or(""), "other password");
  // Up to the first zero byte; non-UTF-8 is refused.
  ASSERT_TRUE(k.Save("111111111111", std::string("before\0after", 12)));
  EXPECT_EQ(k.Load("111111111111").value_or(""), "before");
  EXPECT_FALSE(k.Save("222222222222", "\xff\xfe bad"));
  EXPECT_FALSE(k.Load("222222222222").has_value());
  k.Remove("123456789012");
  k.Remove("999999999999");  // never there: no harm
  EXPECT_FALSE(k.Load("123456789012").has_value());
  EXPECT_EQ(k.Load("210987654321").value_or(""), "other password");
}

TEST(Keychain, MemoryStoresAndRefuses) {
  MemoryKeychain k;
  storesReplacesAndRemoves(k);
  k.SetRefuse(true);
  EXPECT_FALSE(k.Save("333333333333", "refused password"));
  EXPECT_FALSE(k.Load("333333333333").has_value());
}

TEST(Keychain, FileIsPrivateWrittenWholeAndDamageReadsAsNothing) {
  tempDir t;
  std::string path = t.dir + "/profile/" + kPasswordFile;
  FileKeychain k(path);
  storesReplacesAndRemoves(k);

  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Each save puts a new file in place by rename: the old one keeps its bytes (a reader that
  // opened it never sees half a file) and no temporary is left beside it.
  ino_t before = st.st_ino;
  ASSERT_TRUE(k.Save("444444444444", "another password"));
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_NE(st.st_ino, before);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  int files = 0;
  for (const auto& e : fs::directory_iterator(t.dir + "/profile")) {
    (void)e;
    files++;
  }
  EXPECT_EQ(files, 1);

  // A damaged file is no password, and the next save starts it afresh.
  for (const char* damaged : {"{\"123456789012\": \"trunc", "[1,2]", "", "{\"444444444444\": 7}"}) {
    ASSERT_FALSE(base::fs::WriteFile(path, damaged, 0600));
    EXPECT_FALSE(k.Load("444444444444").has_value()) << damaged;
  }
  ASSERT_TRUE(k.Save("444444444444", "fresh password"));
  EXPECT_EQ(FileKeychain(path).Load("444444444444").value_or(""), "fresh password");

  // A folder that cannot be written refuses the save and keeps the old file.
  if (::geteuid() != 0) {
    ASSERT_EQ(::chmod((t.dir + "/profile").c_str(), 0500), 0);
    EXPECT_FALSE(k.Save("444444444444", "not stored"));
    EXPECT_EQ(k.Load("444444444444").value_or(""), "fresh password");
    ::chmod((t.dir + "/profile").c_str(), 0700);
  }
}

TEST(Keychain, WithoutABusNothingIsWrittenInTheClear) {
  tempDir t;
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + t.dir + "/no-bus").c_str(), 1);
  ::unsetenv("DISPLAY");
  std::string path = t.dir + "/" + kPasswordFile;
  // A value an older version left in the profile file still loads and can be forgotten.
  ASSERT_TRUE(FileKeychain(path).Save("111111111111", "left by an older version"));
  auto k = SystemKeychain(t.dir);
  EXPECT_FALSE(k->Available());
  EXPECT_TRUE(k->Store("123456789012", "never in the file").Same(ErrNoKeyring));
  EXPECT_FALSE(k->Save("123456789012", "never in the file"));
  EXPECT_EQ(FileKeychain(path).All(),
            (std::map<std::string, std::string>{{"111111111111", "left by an older version"}}));
  EXPECT_EQ(k->Load("111111111111").value_or(""), "left by an older version");
  k->Remove("111111111111");
  EXPECT_FALSE(fs::exists(path));
}

// A session bus and an unlocked gnome-keyring-daemon of their own, in a private home.
struct secretService {
  tempDir home;
  pid_t bus = -1, keyring = -1;
  std::string address, error;

  secretService() {
    secret_service_disconnect();  // a service object of an earlier test talks to its bus
    // A bus without service files: nothing is started on demand, so only our daemon answers.
    std::string config = home.dir + "/bus.conf";
    if (base::fs::WriteFile(config,
                            "<busconfig><type>session</type><listen>unix:tmpdir=/tmp</listen>"
                            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                            "<allow eavesdrop=\"true\"/>"
                            "<allow own=\"*\"/></policy></busconfig>\n"))
      { fail("bus config"); return; }
    int out[2];
    if (::pipe(out) != 0) { fail("pipe"); return; }
    bus = ::fork();
    if (bus == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      std::string arg = "--config-file=" + config;
      ::execlp("dbus-daemon", "dbus-daemon", arg.c_str(), "--nofork", "--print-address=1",
               nullptr);
      ::_exit(127);
    }
    ::close(out[1]);
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof(buf) - 1);
    ::close(out[0]);
    if (n <= 0) { fail("no dbus-daemon"); return; }
    address.assign(buf, static_cast<size_t>(n));
    while (!address.empty() && (address.back() == '\n' || address.back() == '\r'))
      address.pop_back();
    std::string run = home.dir + "/run";
    ::mkdir(run.c_str(), 0700);
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);
    ::setenv("HOME", home.dir.c_str(), 1);
    ::setenv("XDG_DATA_HOME", (home.dir + "/data").c_str(), 1);
    ::setenv("XDG_RUNTIME_DIR", run.c_str(), 1);
    int in[2];
    if (::pipe(in) != 0) { fail("pipe"); return; }
    keyring = ::fork();
    if (keyring == 0) {
      ::dup2(in[0], 0);
      ::close(in[1]);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execlp("gnome-keyring-daemon", "gnome-keyring-daemon", "--foreground",
               "--components=secrets", "--unlock", nullptr);
      ::_exit(127);
    }
    ::close(in[0]);
    (void)!::write(in[1], "keyring test", 12);
    ::close(in[1]);
    // The daemon owns its bus name once the login collection is unlocked.
    for (int i = 0; i < 200; i++) {
      if (ready()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    fail("gnome-keyring-daemon did not answer");
  }
  void fail(const std::string& why) { error = why; }
  // The default collection exists and is unlocked.
  static bool ready() {
    GError* err = nullptr;
    SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (err) g_error_free(err);
    if (!svc) return false;
    err = nullptr;
    SecretCollection* c = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT,
                                                           SECRET_COLLECTION_NONE, nullptr, &err);
    if (err) g_error_free(err);
    bool ok = c && !secret_collection_get_locked(c);
    if (c) g_object_unref(c);
    g_object_unref(svc);
    return ok;
  }
  ~secretService() {
    secret_service_disconnect();
    for (pid_t p : {keyring, bus}) {
      if (p > 0) {
        ::kill(p, SIGTERM);
        int st = 0;
        ::waitpid(p, &st, 0);
      }
    }
  }
};

// One daemon for the tests of a process: the library keeps its connection to the first bus.
// The test that locks the collection comes last.
secretService& sharedService() {
  static secretService service;
  return service;
}

TEST(Keychain, SecretServiceItemsCarryTheServiceAccountAndLabel) {
  if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) GTEST_SKIP() << "no gnome-keyring";
  secretService& service = sharedService();
  ASSERT_EQ(service.error, "");

  SecretServiceKeychain k(kPasswordService, kPasswordLabel);
  storesReplacesAndRemoves(k);

  // Saving again leaves one item, found by the two attributes whatever the schema name, with
  // the label and the newer value.
  ASSERT_TRUE(k.Save("555555555555", "old value here"));
  ASSERT_TRUE(k.Save("555555555555", "new value here"));
  static const SecretSchema any = {
      "any",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {{"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  GError* err = nullptr;
  GList* items = secret_password_search_sync(
      &any, static_cast<SecretSearchFlags>(SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK), nullptr,
      &err, "service", kPasswordService, "account", "555555555555", nullptr);
  ASSERT_EQ(err, nullptr);
  ASSERT_EQ(g_list_length(items), 1u);
  auto* item = static_cast<SecretRetrievable*>(items->data);
  gchar* label = secret_retrievable_get_label(item);
  EXPECT_STREQ(label, kPasswordLabel);
  g_free(label);
  g_list_free_full(items, g_object_unref);
  EXPECT_EQ(k.Load("555555555555").value_or(""), "new value here");

  // The system's choice is the Secret Service now: nothing goes to the profile file.
  auto system = SystemKeychain(service.home.dir);
  ASSERT_TRUE(system->Save("666666666666", "in the keyring"));
  EXPECT_EQ(k.Load("666666666666").value_or(""), "in the keyring");
  EXPECT_FALSE(fs::exists(service.home.dir + "/" + kPasswordFile));
}

// An older version's profile file: its values move into the keyring at the first call once a
// Secret Service answers, and the file goes.
TEST(Keychain, TheOldFileMovesIntoTheKeyring) {
  if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) GTEST_SKIP() << "no gnome-keyring";
  secretService& service = sharedService();
  ASSERT_EQ(service.error, "");
  std::string profile = service.home.dir + "/older";
  std::string path = profile + "/" + kPasswordFile;
  FileKeychain file(path);
  ASSERT_TRUE(file.Save("121212121212", "first old password"));
  ASSERT_TRUE(file.Save("343434343434", "second old password"));
  auto system = SystemKeychain(profile);
  EXPECT_TRUE(system->Available());
  EXPECT_FALSE(fs::exists(path));
  SecretServiceKeychain k(kPasswordService, kPasswordLabel);
  EXPECT_EQ(k.Load("121212121212").value_or(""), "first old password");
  EXPECT_EQ(k.Load("343434343434").value_or(""), "second old password");
}

// Unlocked, the default collection stores. Locked, storing asks the service to unlock it, which
// needs the user at the service's prompt; with no prompt answered the store refuses with its
// reason and keeps nothing.
TEST(Keychain, ALockedCollectionRefusesWithItsReason) {
  if (::access("/usr/bin/gnome-keyring-daemon", X_OK) != 0) GTEST_SKIP() << "no gnome-keyring";
  secretService& service = sharedService();
  ASSERT_EQ(service.error, "");
  SecretServiceKeychain k(kPasswordService, kPasswordLabel);
  ASSERT_FALSE(k.Store("777777777777", "before the lock"));

  GError* err = nullptr;
  SecretService* svc = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_TRUE(svc) << (err ? err->message : "");
  SecretCollection* c = secret_collection_for_alias_sync(svc, SECRET_COLLECTION_DEFAULT,
                                                         SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_TRUE(c) << (err ? err->message : "");
  GList one{};
  one.data = c;
  GList* locked = nullptr;
  ASSERT_EQ(secret_service_lock_sync(svc, &one, nullptr, &locked, &err), 1);
  g_list_free_full(locked, g_object_unref);

  base::Error refused = k.Store("888888888888", "while it is locked");
  EXPECT_TRUE(refused.Same(ErrKeyringLocked)) << refused.Message();
  EXPECT_FALSE(k.Save("888888888888", "while it is locked"));

  EXPECT_EQ(k.Load("888888888888"), std::nullopt);
  g_object_unref(c);
  g_object_unref(svc);
}

}  // namespace
}  // namespace platform
