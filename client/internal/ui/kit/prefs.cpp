// The preference store: a QSettings file kept private to the user.
#include <sys/stat.h>

#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include "client/internal/ui/kit/kit.h"

namespace kit {

namespace {

// Keeps typed preferences in one INI file through QSettings. Each read and write takes mu_, so
// threads can share one Preferences object. The setters and Remove call saved while still holding
// the lock, which writes the file out and narrows access to it. Reads of a single value fall back
// to the caller's default when the key is absent, and those of flags and numbers also when the
// value does not parse.
QString key(const std::string& k) { return QString::fromStdString(k); }

bool truthy(const QVariant& v, bool def) {
  if (!v.isValid()) return def;
  // A value set in this run is still a bool, while one read from the INI file is a string. Case
  // and outer spaces do not matter: " TRUE " is true, but "yes" gives the default.
  if (v.typeId() == QMetaType::Bool) return v.toBool();
  QString s = v.toString().trimmed().toLower();
  if (s == "true" || s == "1") return true;
  if (s == "false" || s == "0") return false;
  return def;
}

}  // namespace

std::string PreferencesPath(const std::string& id) {
  QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
  // Used when Qt knows no configuration directory. An id of "demo" gives
  // .config/demo/preferences.conf under the home directory.
  if (base.isEmpty()) base = QDir::homePath() + "/.config";
  return (base + "/" + QString::fromStdString(id) + "/preferences.conf").toStdString();
}

Preferences::Preferences(std::string path)
    : path_(std::move(path)),
      s_(std::make_unique<QSettings>(QString::fromStdString(path_), QSettings::IniFormat)) {
  // Lookups stay within this one file.
  s_->setFallbacksEnabled(false);
}

Preferences::~Preferences() = default;

bool Preferences::Has(const std::string& k) const {
  std::lock_guard<std::mutex> held(mu_);
  return s_->contains(key(k));
}

bool Preferences::Bool(const std::string& k, bool def) const {
  std::lock_guard<std::mutex> held(mu_);
  return truthy(s_->value(key(k)), def);
}

int Preferences::Int(const std::string& k, int def) const {
  std::lock_guard<std::mutex> held(mu_);
  bool ok = false;
  // ok is false both for an absent key and for text such as "12abc", so one check covers both.
  int v = s_->value(key(k)).toInt(&ok);
  return ok ? v : def;
}

double Preferences::Float(const std::string& k, double def) const {
  std::lock_guard<std::mutex> held(mu_);
  bool ok = false;
  double v = s_->value(key(k)).toDouble(&ok);
  return ok ? v : def;
}

std::string Preferences::String(const std::string& k, const std::string& def) const {
  std::lock_guard<std::mutex> held(mu_);
  QVariant v = s_->value(key(k));
  // Tests for absence, not emptiness: a stored empty string is returned as it is.
  if (!v.isValid()) return def;
  return v.toString().toStdString();
}

std::vector<std::string> Preferences::StringList(const std::string& k) const {
  std::lock_guard<std::mutex> held(mu_);
  std::vector<std::string> out;
  QVariant v = s_->value(key(k));
  if (!v.isValid()) return out;
  // A list of one comes back from the INI file as a plain string, which toStringList turns into a
  // list of one again.
  for (const QString& s : v.toStringList()) out.push_back(s.toStdString());
  return out;
}

void Preferences::SetBool(const std::string& k, bool v) {
  std::lock_guard<std::mutex> held(mu_);
  s_->setValue(key(k), v);
  saved();
}

void Preferences::SetInt(const std::string& k, int v) {
  std::lock_guard<std::mutex> held(mu_);
  s_->setValue(key(k), v);
  saved();
}

void Preferences::SetFloat(const std::string& k, double v) {
  std::lock_guard<std::mutex> held(mu_);
  s_->setValue(key(k), v);
  saved();
}

void Preferences::SetString(const std::string& k, const std::string& v) {
  std::lock_guard<std::mutex> held(mu_);
  s_->setValue(key(k), QString::fromStdString(v));
  saved();
}

void Preferences::SetStringList(const std::string& k, const std::vector<std::string>& v) {
  std::lock_guard<std::mutex> held(mu_);
  QStringList l;
  for (auto& s : v) l << QString::fromStdString(s);
  // An empty QStringList is stored as an invalid value; keep the key as an empty list.
  if (l.isEmpty()) {
    s_->setValue(key(k), QStringList());
  } else {
    s_->setValue(key(k), l);
  }
  saved();
}

void Preferences::Remove(const std::string& k) {
  std::lock_guard<std::mutex> held(mu_);
  // QSettings also removes keys nested below this one: removing "a" takes "a/b" with it.
  s_->remove(key(k));
  saved();
}

// The store holds secrets (verifiers, keys): write it at once, readable by the user alone.
void Preferences::saved() {
  // Callers must already hold mu_; taking it here would deadlock.
  QString dir = QFileInfo(QString::fromStdString(path_)).absolutePath();
  // The directory has to exist before its mode can be set and the file written into it.
  QDir().mkpath(dir);
  ::chmod(dir.toLocal8Bit().constData(), 0700);
  // Writes now instead of at some later moment. The file's mode is set afterwards because this
  // call may create the file.
  s_->sync();
  ::chmod(path_.c_str(), 0600);
}

}  // namespace kit
