// The fixed texts of the interface vocabulary: English and Turkish, looked up by T::S.
#include <string>

#include "client/internal/config/product.h"
#include "client/internal/i18n/i18n.h"

namespace i18n {

std::string_view UI::LoadingStatus() const {
  return T.S("ORVU ZEDUVOR loading…", "ORVU ZEDUVOR yükleniyor…");
}
std::string_view UI::SignInSubtitle() const {
  return T.S("Sign in or create a free account", "Giriş yapın veya ücretsiz hesap oluşturun");
}
std::string_view UI::SignUpSubtitle() const {
  return T.S("Create your free ORVU ZEDUVOR account", "Ücretsiz ORVU ZEDUVOR hesabı oluşturun");
}
std::string_view UI::Name() const { return T.S("Full name", "Ad soyad"); }
std::string_view UI::Email() const { return T.S("Email", "E-posta"); }
std::string_view UI::Password() const { return T.S("Password", "Şifre"); }
std::string_view UI::SignIn() const { return T.S("Sign in", "Giriş yap"); }
std::string_view UI::SignUp() const { return T.S("Create account", "Hesap oluştur"); }
std::string_view UI::SignUpLink() const {
  return T.S("Create a free account", "Ücretsiz hesap oluştur");
}
std::string_view UI::SignInLink() const {
  return T.S("Already have an account? Sign in", "Zaten hesabınız var mı? Giriş yapın");
}
std::string_view UI::SignOut() const { return T.S("Sign out", "Çıkış yap"); }
std::string_view UI::Refresh() const { return T.S("Refresh", "Yenile"); }
std::string_view UI::AgentRunning() const {
  return T.S("Background agent: running", "Arka plan agent: çalışıyor");
}
std::string_view UI::AgentManual() const {
  return T.S("Background agent: config saved (start manually)",
             "Arka plan agent: ayarlar kaydedildi (elle başlatın)");
}
std::string_view UI::OpenConsole() const { return T.S("Open console", "Konsolu aç"); }
std::string_view UI::EnterCredentials() const {
  return T.S("Enter your email and password.", "E-posta ve şifre girin.");
}
std::string_view UI::SigningIn() const { return T.S("Signing in…", "Giriş yapılıyor…"); }
std::string_view UI::SigningUp() const { return T.S("Creating account…", "Hesap oluşturuluyor…"); }
std::string_view UI::ActivatingAccount() const {
  return T.S("Setting up your free account…", "Ücretsiz hesabınız hazırlanıyor…");
}
std::string_view UI::ActivationFailed() const {
  return T.S("Account setup failed", "Hesap kurulumu başarısız");
}
std::string_view UI::TryAgain() const { return T.S("Try again", "Tekrar dene"); }
std::string_view UI::EnterName() const { return T.S("Enter your name.", "Adınızı girin."); }
std::string_view UI::PasswordMinHint() const {
  return T.S("Password must be at least 8 characters.", "Şifre en az 8 karakter olmalıdır.");
}
std::string_view UI::QuickZeduvor() const { return T.S("Quick connect", "Hızlı bağlan"); }
std::string_view UI::RemoteFleet() const { return T.S("Remote connect", "Uzaktan bağlan"); }
std::string_view UI::ThisDevice() const { return T.S("This device", "Bu cihaz"); }
std::string_view UI::LoadingDevices() const {
  return T.S("Loading devices…", "Cihazlar yükleniyor…");
}
std::string_view UI::NoDevices() const { return T.S("No devices", "Cihaz bulunamadı"); }
std::string_view UI::SelectDevice() const { return T.S("Select a device", "Bir cihaz seçin"); }
std::string_view UI::FindingDevice() const { return T.S("Finding device…", "Cihaz aranıyor…"); }
std::string_view UI::ZeduvorionFailed() const {
  return T.S("Zeduvorion failed", "Bağlantı başarısız");
}
std::string_view UI::RemoteScreen() const { return T.S("Remote screen", "Uzak ekran"); }
std::string_view UI::RemoteScreenSub() const {
  return T.S("Live desktop mirror — device list or connect by ID",
             "Canlı masaüstü yansıtma — cihaz listesi veya ID ile bağlanma");
}
std::string_view UI::WaitingScreen() const {
  return T.S("Waiting for screen frame…", "Ekran görüntüsü bekleniyor…");
}
std::string_view UI::ControlRemoteScreen() const {
  return T.S("Mouse and keyboard", "Fare ve klavye");
}
std::string_view UI::RemoteInputBusy() const {
  return T.S("Remote input is delayed", "Uzak giriş gecikiyor");
}
std::string_view UI::RemoteInputFailed() const {
  return T.S("Mouse or keyboard input failed", "Fare veya klavye girişi başarısız oldu");
}
std::string_view UI::RetryingScreen() const {
  return T.S("Reconnecting to the remote screen…", "Uzak ekrana yeniden bağlanılıyor…");
}
std::string_view UI::ScreenSessionEnded() const { return T.S("Session ended", "Oturum sona erdi"); }
std::string_view UI::ScreenUnavailable() const {
  return T.S("Screen sharing is not available", "Ekran paylaşımı kullanılamıyor");
}
std::string_view UI::RemoteTerminal() const { return T.S("Remote terminal", "Uzak terminal"); }
std::string_view UI::RemoteTerminalSub() const {
  return T.S("PowerShell / bash / SSH-style shell on the remote machine",
             "Uzak makinede PowerShell / bash / SSH tarzı kabuk");
}
std::string_view UI::ShellOutput() const { return T.S("Command output", "Komut çıktısı"); }
std::string_view UI::RunCommand() const { return T.S("Run", "Çalıştır"); }
std::string_view UI::RunningCommand() const { return T.S("Running…", "Çalışıyor…"); }
std::string_view UI::CommandOK() const { return T.S("Command completed", "Komut tamamlandı"); }
std::string_view UI::CommandFailed() const {
  return T.S("Could not run the command", "Komut çalıştırılamadı");
}
std::string_view UI::RemoteFiles() const { return T.S("Remote files", "Uzak dosyalar"); }
std::string_view UI::RemoteFilesSub() const {
  return T.S("Browse and edit project files — IDE bridge companion",
             "Proje dosyalarına göz atın ve düzenleyin — IDE köprüsü yardımcısı");
}
std::string_view UI::FileOutput() const {
  return T.S("File content / listing", "Dosya içeriği / listesi");
}
std::string_view UI::FileListFailed() const {
  return T.S("Could not list files", "Dosyalar listelenemedi");
}
std::string_view UI::FileReadFailed() const {
  return T.S("Could not read the file", "Dosya okunamadı");
}
std::string_view UI::EmptyFolder() const { return T.S("Empty folder", "Boş klasör"); }
std::string_view UI::RemoteClick() const { return T.S("Remote click", "Uzak tıklama"); }
std::string_view UI::RemoteClickSub() const {
  return T.S("Send mouse click to remote screen (beta)",
             "Uzak ekrana fare tıklaması gönder (beta)");
}
std::string_view UI::ClickAt() const { return T.S("Click", "Tıkla"); }
std::string_view UI::YourZeduvorionID() const {
  return T.S("Your connection ID", "Bağlantı kimliğiniz");
}
std::string_view UI::ZeduvorByID() const { return T.S("Zeduvor by ID", "ID ile bağlan"); }
std::string_view UI::ZeduvorByIDSub() const {
  return T.S("Enter the 9-digit ID shown on the remote machine",
             "Uzak makinede görünen 9 haneli ID'yi girin");
}
std::string_view UI::Zeduvor() const { return T.S("Zeduvor", "Bağlan"); }
std::string_view UI::ZeduvorionIDPending() const {
  return T.S("Your connection ID will appear after sign-in.",
             "Bağlantı kimliğiniz giriş yaptıktan sonra görünecek.");
}
std::string_view UI::RemoteOffline() const {
  return T.S("Remote device is offline", "Uzak cihaz çevrimdışı");
}
std::string_view UI::UninstallTitle() const {
  return T.S("Uninstall ORVU ZEDUVOR", "ORVU ZEDUVOR'u kaldır");
}
std::string_view UI::HoldLogoHint() const {
  return T.S("Hold the logo to uninstall", "Kaldırmak için logoya basılı tutun");
}
std::string_view UI::PermissionsTitle() const {
  return T.S("System permissions", "Sistem izinleri");
}
std::string_view UI::PermissionsSub() const {
  return T.S(
      "Permissions apply to ORVU ZEDUVOR. If already enabled in System Settings, use Refresh — "
      "Request access only appears when something is missing.",
      "İzinler ORVU ZEDUVOR için geçerlidir. Sistem Ayarları'nda zaten açıksa Yenile'ye dokunun — "
      "Erişim iste yalnızca bir şey eksikse görünür.");
}
std::string_view UI::PermissionsAllOK() const {
  return T.S("All required permissions granted — remote sessions are ready.",
             "Gerekli tüm izinler verildi — uzak oturumlar hazır.");
}
std::string_view UI::PermissionsMissing() const {
  return T.S("Missing permissions — remote screen/control will not work until you grant these:",
             "Eksik izinler — bunları verene kadar uzak ekran/kontrol çalışmaz:");
}
std::string_view UI::OpenSettings() const { return T.S("Open Settings", "Ayarları aç"); }
std::string_view UI::RequestPermission() const { return T.S("Request access", "Erişim iste"); }
std::string_view UI::PermissionRequestHint() const {
  return T.S(
      "If a dialog appeared, approve it. Otherwise open System Settings and enable ORVU ZEDUVOR. "
      "Status updates automatically — no restart needed.",
      "Bir pencere açıldıysa onaylayın. Açılmadıysa Sistem Ayarları'nı açın ve ORVU ZEDUVOR'u "
      "etkinleştirin. Durum kendiliğinden güncellenir — yeniden başlatmak gerekmez.");
}
std::string_view UI::StartAgent() const {
  return T.S("Start background service", "Arka plan hizmetini başlat");
}
std::string_view UI::RefreshPermissions() const {
  return T.S("Refresh permissions", "İzinleri yenile");
}
std::string_view UI::PermissionsCardTitle() const {
  return T.S("Permissions & agent", "İzinler ve agent");
}
std::string_view UI::PermissionsCardSub() const {
  return T.S(
      "Required for remote desktop and control. Tap Start background service — progress appears "
      "below.",
      "Uzak masaüstü ve kontrol için gereklidir. Arka plan hizmetini başlat'a dokunun — ilerleme "
      "aşağıda görünür.");
}
std::string_view UI::StartingAgent() const { return T.S("Starting…", "Başlatılıyor…"); }
std::string_view UI::StartingAgentDetail() const {
  return T.S("Starting background agent — please wait up to 20 seconds…",
             "Arka plan agent başlatılıyor — lütfen 20 saniyeye kadar bekleyin…");
}
std::string_view UI::AgentStartedOK() const {
  return T.S("Background agent is running — this device is ready for remote connections.",
             "Arka plan agent çalışıyor — bu cihaz uzak bağlantılara hazır.");
}
std::string_view UI::AgentStartedButNotReady() const {
  return T.S("Agent process started but a permission is still missing — check the list above.",
             "Agent işlemi başladı ama bir izin hâlâ eksik — yukarıdaki listeyi kontrol edin.");
}
std::string_view UI::AgentStartFailedDialogTitle() const {
  return T.S("Background service failed", "Arka plan hizmeti başarısız");
}
std::string_view UI::OK() const { return T.S("OK", "Tamam"); }
std::string_view UI::StartBackgroundService() const {
  return T.S("Start background service", "Arka plan hizmetini başlat");
}
std::string_view UI::SignInFirstForAgent() const {
  return T.S("Sign in first — the background service needs your account before it can start.",
             "Önce giriş yapın — arka plan hizmetinin başlayabilmesi için hesabınız gerekir.");
}
std::string_view UI::AgentConfigMissingHint() const {
  return T.S("Agent config not found — sign in (or tap Sign in in the header), then try again.",
             "Agent ayarları bulunamadı — giriş yapın (veya üst bilgideki Giriş yap'a dokunun), "
             "sonra tekrar deneyin.");
}
std::string_view UI::Cancel() const { return T.S("Cancel", "İptal"); }
std::string_view UI::CheckingPermissions() const {
  return T.S("Checking permissions and agent…", "İzinler ve agent kontrol ediliyor…");
}
std::string_view UI::RestartApp() const { return T.S("Restart app", "Uygulamayı yeniden başlat"); }
std::string_view UI::RestartAppHint() const {
  return T.S("Keeps your sign-in — reloads permissions and agent.",
             "Oturumunuz korunur — izinler ve agent yeniden yüklenir.");
}
std::string_view UI::IdeBridgeTitle() const { return T.S("IDE bridge", "IDE köprüsü"); }
std::string_view UI::IdeBridgeSub() const {
  return T.S(
      "Pair this Mac/PC with a remote device, then open the workspace in Cursor or VS Code "
      "(Remote-SSH).",
      "Bu Mac/PC'yi uzak bir cihazla eşleyin, sonra çalışma alanını Cursor veya VS Code'da "
      "(Remote-SSH) açın.");
}
std::string_view UI::IdeSelectRemote() const { return T.S("Remote device", "Uzak cihaz"); }
std::string_view UI::IdePairDevice() const { return T.S("Pair for IDE", "IDE için eşle"); }
std::string_view UI::IdeShowSSH() const { return T.S("Load SSH config", "SSH ayarlarını yükle"); }
std::string_view UI::IdeCopySSH() const { return T.S("Copy SSH config", "SSH ayarlarını kopyala"); }
std::string_view UI::IdeOpenVSCode() const { return T.S("Open in VS Code", "VS Code'da aç"); }
std::string_view UI::IdeOpenCursor() const { return T.S("Open in Cursor", "Cursor'da aç"); }
std::string_view UI::IdePairsTitle() const { return T.S("Saved pairs", "Kayıtlı eşlemeler"); }
std::string_view UI::IdePairsLoading() const {
  return T.S("Loading pairs…", "Eşlemeler yükleniyor…");
}
std::string_view UI::IdeNoPairs() const {
  return T.S("No pairs yet — select a remote device and tap Pair for IDE.",
             "Henüz eşleme yok — uzak bir cihaz seçin ve IDE için eşle'ye dokunun.");
}
std::string_view UI::IdeSelectDevice() const {
  return T.S("Select a remote device first.", "Önce uzak bir cihaz seçin.");
}
std::string_view UI::IdePairSaved() const {
  return T.S("Device paired for IDE bridge.", "Cihaz IDE köprüsü için eşlendi.");
}
std::string_view UI::IdeCopied() const {
  return T.S("SSH config copied to clipboard.", "SSH ayarları panoya kopyalandı.");
}
std::string_view UI::IdeLoading() const {
  return T.S("Loading IDE bridge config…", "IDE köprüsü ayarları yükleniyor…");
}
std::string_view UI::IdeTab() const { return T.S("IDE bridge", "IDE köprüsü"); }
std::string_view UI::StatusTab() const { return T.S("Status", "Durum"); }
std::string_view UI::StatusTabTitle() const {
  return T.S("Health & diagnostics", "Sağlık ve tanılama");
}
std::string_view UI::StatusTabSub() const {
  return T.S("Live service state, relay connection, and errors — no PowerShell required.",
             "Canlı hizmet durumu, aktarıcı bağlantısı ve hatalar — PowerShell gerekmez.");
}
std::string_view UI::StatusTabCardSub() const {
  return T.S("Always-on system status for this device.", "Bu cihazın sürekli sistem durumu.");
}
std::string_view UI::HealthLastErrorTitle() const { return T.S("Last error", "Son hata"); }
std::string_view UI::HealthNoErrors() const {
  return T.S("No errors recorded.", "Kayıtlı hata yok.");
}
std::string_view UI::HealthAllOK() const {
  return T.S("Background service and relay are healthy.",
             "Arka plan hizmeti ve aktarıcı sağlıklı.");
}
std::string_view UI::HealthAgentRunningRelayPending() const {
  return T.S("Agent is running — waiting for relay connection.",
             "Agent çalışıyor — aktarıcı bağlantısı bekleniyor.");
}
std::string_view UI::HealthActionRequired() const {
  return T.S("Action required — start the background service below.",
             "İşlem gerekli — aşağıdan arka plan hizmetini başlatın.");
}
std::string_view UI::HealthLastActionTitle() const { return T.S("Last action", "Son işlem"); }
std::string_view UI::HealthServiceDetailTitle() const {
  return T.S("Service details (sc query)", "Hizmet ayrıntıları (sc query)");
}
std::string_view UI::HealthServiceDetailNA() const {
  return T.S("(not applicable on this platform)", "(bu platformda geçerli değil)");
}
std::string_view UI::CopyDiagnosticReport() const {
  return T.S("Copy diagnostic report", "Tanılama raporunu kopyala");
}
std::string_view UI::OpenStatusTab() const {
  return T.S("Open Status tab for details.", "Ayrıntılar için Durum sekmesini açın.");
}

std::string UI::AgentNotRunningHint() const {
  return Fill(T.S("Tap Start background service in Permissions. If it fails, reinstall from "
                  "%s/get-started.",
                  "İzinler'de Arka plan hizmetini başlat'a dokunun. Başarısız olursa "
                  "%s/get-started adresinden yeniden kurun."),
              {config::WebSiteHost});
}

std::string UI::AgentStartFailedHint() const {
  return Fill(T.S("Reinstall the latest build from %s/get-started, sign in, then open Status and "
                  "tap Start background service.",
                  "En son sürümü %s/get-started adresinden yeniden kurun, giriş yapın, sonra "
                  "Durum'u açıp Arka plan hizmetini başlat'a dokunun."),
              {config::WebSiteHost});
}

std::string UI::DiagnosticCopied() const {
  return Fill(T.S("Diagnostic report copied — paste into email to %s",
                  "Tanılama raporu kopyalandı — e-postaya yapıştırıp şu adrese gönderin: %s"),
              {config::SupportEmail});
}

std::string_view UI::UninstallMessage() const {
  return T.S(
      "Remove ORVU ZEDUVOR, its background agent and all its local data from this computer? You "
      "may be asked for your administrator password.",
      "ORVU ZEDUVOR, arka plan agent'ı ve tüm yerel verileri bu bilgisayardan kaldırılsın mı? "
      "Yönetici parolanız istenebilir.");
}

}  // namespace i18n
