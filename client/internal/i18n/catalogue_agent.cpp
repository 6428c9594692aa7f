// Interface texts of the agent tools settings page and stop button.
// Same shape as catalogue_data.cpp: the 18 language codes in the order of Languages(), each
// mapping the same English keys, in the same order, to that language's text ("{}" while empty).
#include <string_view>

namespace i18n::internal {

// A const object at namespace scope has internal linkage by default. This declaration gives it
// external linkage, so that code in other source files can refer to it by declaring the same name.
// Without it, the definition below would be private to this file and such a reference would fail
// to link.
extern const std::string_view kCatalogue_agent;
// constinit makes the compiler reject any initialiser that would need to run at startup, so the
// view is valid even for other static initialisers. The raw string needs its own delimiter because
// the texts contain a closing bracket followed by a quote, as in "Other programs (MCP, JSON)",
// which would end a plain raw string. The compiler handles no escapes in here, so a backslash
// would reach the JSON reader as it stands. Quotation marks inside a text must be typographic or
// escaped for JSON. The space at the end of "Commands for scripts: " is part of the key.
constinit const std::string_view kCatalogue_agent = R"catalogue({
 "en": {
  "Stop the agent": "Stop the agent",
  "Agent stopped": "Agent stopped",
  "Copy": "Copy",
  "Copied": "Copied",
  "Other programs (MCP, JSON)": "Other programs (MCP, JSON)",
  "Commands for scripts: ": "Commands for scripts: ",
  "Start the program with “help” for details.": "Start the program with “help” for details.",
  "Let AI agents on this computer use my connections": "Let AI agents on this computer use my connections",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer."
 },
 "tr": {
  "Stop the agent": "Ajanı durdur",
  "Agent stopped": "Ajan durduruldu",
  "Copy": "Kopyala",
  "Copied": "Kopyalandı",
  "Other programs (MCP, JSON)": "Diğer programlar (MCP, JSON)",
  "Commands for scripts: ": "Betikler için komutlar: ",
  "Start the program with “help” for details.": "Ayrıntılar için programı “help” ile başlatın.",
  "Let AI agents on this computer use my connections": "Bu bilgisayardaki yapay zekâ ajanları bağlantılarımı kullanabilsin",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "Claude gibi bir ajan böylece cihazlarınıza bağlanabilir, ekranlarını görebilir, fare ve klavyeyi kullanabilir, dosya kopyalayabilir ve komut çalıştırabilir; her cihazın izin verdiği ölçüde. Her bağlantı burada bir pencere açar. Çalışmayı canlı izler, tek tıkla durdurursunuz.",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "Ekran görüntüleri ve çıktılar ajanınızın sağlayıcısına gider. Bunu yalnızca bu bilgisayardaki programlara güveniyorsanız açın."
 },
 "de": {
  "Stop the agent": "Agent stoppen",
  "Agent stopped": "Agent gestoppt",
  "Copy": "Kopieren",
  "Copied": "Kopiert",
  "Other programs (MCP, JSON)": "Andere Programme (MCP, JSON)",
  "Commands for scripts: ": "Befehle für Skripte: ",
  "Start the program with “help” for details.": "Starten Sie das Programm mit „help“ für Details.",
  "Let AI agents on this computer use my connections": "KI-Agenten auf diesem Computer dürfen meine Verbindungen nutzen",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "Ein Agent wie Claude kann sich dann mit Ihren Geräten verbinden, ihre Bildschirme sehen, Maus und Tastatur bedienen, Dateien kopieren und Befehle ausführen, im Rahmen dessen, was jedes Gerät erlaubt. Jede Verbindung öffnet hier ein Fenster. Sie sehen die Arbeit live und stoppen sie mit einem Klick.",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "Bildschirmfotos und Ausgaben gehen an den Anbieter Ihres Agenten. Schalten Sie dies nur ein, wenn Sie den Programmen auf diesem Computer vertrauen."
 },
 "fr": {
  "Stop the agent": "Arrêter l’agent",
  "Agent stopped": "Agent arrêté",
  "Copy": "Copier",
  "Copied": "Copié",
  "Other programs (MCP, JSON)": "Autres programmes (MCP, JSON)",
  "Commands for scripts: ": "Commandes pour les scripts : ",
  "Start the program with “help” for details.": "Lancez le programme avec « help » pour en savoir plus.",
  "Let AI agents on this computer use my connections": "Autoriser les agents IA de cet ordinateur à utiliser mes connexions",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "Un agent comme Claude peut alors se connecter à vos appareils, voir leurs écrans, utiliser la souris et le clavier, copier des fichiers et exécuter des commandes, dans les limites autorisées par chaque appareil. Chaque connexion ouvre une fenêtre ici. Vous suivez le travail en direct et l’arrêtez d’un clic.",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "Les captures d’écran et les résultats sont envoyés au fournisseur de votre agent. N’activez cette option que si vous faites confiance aux programmes de cet ordinateur."
 },
 "es": {
  "Stop the agent": "Detener el agente",
  "Agent stopped": "Agente detenido",
  "Copy": "Copiar",
  "Copied": "Copiado",
  "Other programs (MCP, JSON)": "Otros programas (MCP, JSON)",
  "Commands for scripts: ": "Comandos para scripts: ",
  "Start the program with “help” for details.": "Inicia el programa con «help» para ver los detalles.",
  "Let AI agents on this computer use my connections": "Permitir que los agentes de IA de este ordenador usen mis conexiones",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "Un agente como Claude podrá conectarse a tus dispositivos, ver sus pantallas, usar el ratón y el teclado, copiar archivos y ejecutar comandos, dentro de lo que permita cada dispositivo. Cada conexión abre aquí una ventana. Ves el trabajo en directo y lo detienes con un clic.",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "Las capturas de pantalla y los resultados se envían al proveedor de tu agente. Actívalo solo si confías en los programas de este ordenador."
 },
 "it": {
  "Stop the agent": "Ferma l’agente",
  "Agent stopped": "Agente fermato",
  "Copy": "Copia",
  "Copied": "Copiato",
  "Other programs (MCP, JSON)": "Altri programmi (MCP, JSON)",
  "Commands for scripts: ": "Comandi per gli script: ",
  "Start the program with “help” for details.": "Avvia il programma con «help» per i dettagli.",
  "Let AI agents on this computer use my connections": "Consenti agli agenti IA di questo computer di usare le mie connessioni",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "Un agente come Claude potrà collegarsi ai tuoi dispositivi, vederne gli schermi, usare mouse e tastiera, copiare file ed eseguire comandi, nei limiti consentiti da ogni dispositivo. Ogni connessione apre qui una finestra. Segui il lavoro dal vivo e lo fermi con un clic.",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "Gli screenshot e i risultati vanno al fornitore del tuo agente. Attiva questa opzione solo se ti fidi dei programmi di questo computer."
 },
 "pt": {
  "Stop the agent": "Parar o agente",
  "Agent stopped": "Agente parado",
  "Copy": "Copiar",
  "Copied": "Copiado",
  "Other programs (MCP, JSON)": "Outros programas (MCP, JSON)",
  "Commands for scripts: ": "Comandos para scripts: ",
  "Start the program with “help” for details.": "Inicie o programa com “help” para ver os detalhes.",
  "Let AI agents on this computer use my connections": "Permitir que agentes de IA neste computador usem minhas conexões",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "Um agente como o Claude poderá se conectar aos seus dispositivos, ver suas telas, usar mouse e teclado, copiar arquivos e executar comandos, dentro do que cada dispositivo permitir. Cada conexão abre uma janela aqui. Você acompanha o trabalho ao vivo e o interrompe com um clique.",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "Capturas de tela e resultados vão para o provedor do seu agente. Ative isto somente se você confiar nos programas deste computador."
 },
 "nl": {
  "Stop the agent": "Agent stoppen",
  "Agent stopped": "Agent gestopt",
  "Copy": "Kopiëren",
  "Copied": "Gekopieerd",
  "Other programs (MCP, JSON)": "Andere programma’s (MCP, JSON)",
  "Commands for scripts: ": "Opdrachten voor scripts: ",
  "Start the program with “help” for details.": "Start het programma met ‘help’ voor details.",
  "Let AI agents on this computer use my connections": "AI-agents op deze computer mogen mijn verbindingen gebruiken",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "Een agent zoals Claude kan dan verbinding maken met je apparaten, hun schermen zien, muis en toetsenbord gebruiken, bestanden kopiëren en opdrachten uitvoeren, binnen wat elk apparaat toestaat. Elke verbinding opent hier een venster. Je kijkt live mee en stopt het werk met één klik.",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "Schermafbeeldingen en uitvoer gaan naar de aanbieder van je agent. Zet dit alleen aan als je de programma’s op deze computer vertrouwt."
 },
 "pl": {
  "Stop the agent": "Zatrzymaj agenta",
  "Agent stopped": "Agent zatrzymany",
  "Copy": "Kopiuj",
  "Copied": "Skopiowano",
  "Other programs (MCP, JSON)": "Inne programy (MCP, JSON)",
  "Commands for scripts: ": "Polecenia dla skryptów: ",
  "Start the program with “help” for details.": "Uruchom program z „help”, aby poznać szczegóły.",
  "Let AI agents on this computer use my connections": "Pozwól agentom AI na tym komputerze korzystać z moich połączeń",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "Agent taki jak Claude może wtedy łączyć się z Twoimi urządzeniami, widzieć ich ekrany, używać myszy i klawiatury, kopiować pliki i uruchamiać polecenia — w zakresie, na jaki pozwala każde urządzenie. Każde połączenie otwiera tu okno. Obserwujesz pracę na żywo i zatrzymujesz ją jednym kliknięciem.",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "Zrzuty ekranu i wyniki trafiają do dostawcy Twojego agenta. Włącz to tylko wtedy, gdy ufasz programom na tym komputerze."
 },
 "ru": {
  "Stop the agent": "Остановить агента",
  "Agent stopped": "Агент остановлен",
  "Copy": "Копировать",
  "Copied": "Скопировано",
  "Other programs (MCP, JSON)": "Другие программы (MCP, JSON)",
  "Commands for scripts: ": "Команды для скриптов: ",
  "Start the program with “help” for details.": "Запустите программу с «help», чтобы узнать подробности.",
  "Let AI agents on this computer use my connections": "Разрешить ИИ-агентам на этом компьютере использовать мои подключения",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "Агент, например Claude, сможет подключаться к вашим устройствам, видеть их экраны, пользоваться мышью и клавиатурой, копировать файлы и выполнять команды — в пределах того, что разрешает каждое устройство. Каждое подключение открывает здесь окно. Вы следите за работой в реальном времени и останавливаете её одним щелчком.",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "Снимки экрана и вывод передаются поставщику вашего агента. Включайте это, только если доверяете программам на этом компьютере."
 },
 "uk": {
  "Stop the agent": "Зупинити агента",
  "Agent stopped": "Агента зупинено",
  "Copy": "Копіювати",
  "Copied": "Скопійовано",
  "Other programs (MCP, JSON)": "Інші програми (MCP, JSON)",
  "Commands for scripts: ": "Команди для скриптів: ",
  "Start the program with “help” for details.": "Запустіть програму з «help», щоб дізнатися подробиці.",
  "Let AI agents on this computer use my connections": "Дозволити ШІ-агентам на цьому комп’ютері використовувати мої підключення",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "Агент, наприклад Claude, зможе підключатися до ваших пристроїв, бачити їхні екрани, користуватися мишею й клавіатурою, копіювати файли та виконувати команди — у межах того, що дозволяє кожен пристрій. Кожне підключення відкриває тут вікно. Ви стежите за роботою наживо й зупиняєте її одним клацанням.",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "Знімки екрана та вивід надходять постачальнику вашого агента. Вмикайте це, лише якщо довіряєте програмам на цьому комп’ютері."
 },
 "ar": {
  "Stop the agent": "إيقاف الوكيل",
  "Agent stopped": "تم إيقاف الوكيل",
  "Copy": "نسخ",
  "Copied": "تم النسخ",
  "Other programs (MCP, JSON)": "برامج أخرى (MCP، JSON)",
  "Commands for scripts: ": "أوامر للنصوص البرمجية: ",
  "Start the program with “help” for details.": "شغّل البرنامج مع “help” لمعرفة التفاصيل.",
  "Let AI agents on this computer use my connections": "السماح لوكلاء الذكاء الاصطناعي على هذا الكمبيوتر باستخدام اتصالاتي",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "يمكن لوكيل مثل Claude عندها الاتصال بأجهزتك ورؤية شاشاتها واستخدام الفأرة ولوحة المفاتيح ونسخ الملفات وتشغيل الأوامر، في حدود ما يسمح به كل جهاز. كل اتصال يفتح نافذة هنا. تتابع العمل مباشرة وتوقفه بنقرة واحدة.",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "تُرسَل لقطات الشاشة والمخرجات إلى مزوّد الوكيل الخاص بك. لا تفعّل هذا إلا إذا كنت تثق بالبرامج الموجودة على هذا الكمبيوتر."
 },
 "zh": {
  "Stop the agent": "停止智能体",
  "Agent stopped": "智能体已停止",
  "Copy": "复制",
  "Copied": "已复制",
  "Other programs (MCP, JSON)": "其他程序（MCP、JSON）",
  "Commands for scripts: ": "脚本命令：",
  "Start the program with “help” for details.": "使用“help”启动程序可查看详情。",
  "Let AI agents on this computer use my connections": "允许此电脑上的 AI 智能体使用我的连接",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "这样，Claude 等智能体就可以连接你的设备、查看其屏幕、使用鼠标和键盘、复制文件并运行命令，但不会超出每台设备允许的范围。每个连接都会在这里打开一个窗口。你可以实时观看，一键停止。",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "屏幕截图和输出会发送给你的智能体提供商。仅当你信任此电脑上的程序时才开启此项。"
 },
 "ja": {
  "Stop the agent": "エージェントを停止",
  "Agent stopped": "エージェントを停止しました",
  "Copy": "コピー",
  "Copied": "コピーしました",
  "Other programs (MCP, JSON)": "その他のプログラム（MCP、JSON）",
  "Commands for scripts: ": "スクリプト用コマンド: ",
  "Start the program with “help” for details.": "詳しくはプログラムを「help」付きで起動してください。",
  "Let AI agents on this computer use my connections": "このコンピュータの AI エージェントに接続の利用を許可する",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "Claude などのエージェントが、各デバイスで許可された範囲内で、デバイスに接続し、画面を表示し、マウスとキーボードを操作し、ファイルをコピーし、コマンドを実行できるようになります。接続ごとにここでウインドウが開きます。作業はライブで確認でき、ワンクリックで停止できます。",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "スクリーンショットと出力はエージェントの提供元に送られます。このコンピュータ上のプログラムを信頼できる場合にのみオンにしてください。"
 },
 "ko": {
  "Stop the agent": "에이전트 중지",
  "Agent stopped": "에이전트가 중지됨",
  "Copy": "복사",
  "Copied": "복사됨",
  "Other programs (MCP, JSON)": "기타 프로그램(MCP, JSON)",
  "Commands for scripts: ": "스크립트용 명령: ",
  "Start the program with “help” for details.": "자세한 내용은 “help”와 함께 프로그램을 실행하세요.",
  "Let AI agents on this computer use my connections": "이 컴퓨터의 AI 에이전트가 내 연결을 사용하도록 허용",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "Claude 같은 에이전트가 각 기기가 허용하는 범위 안에서 기기에 연결하고, 화면을 보고, 마우스와 키보드를 사용하고, 파일을 복사하고, 명령을 실행할 수 있습니다. 연결할 때마다 여기에 창이 열립니다. 작업을 실시간으로 지켜보고 클릭 한 번으로 중지할 수 있습니다.",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "스크린샷과 출력은 에이전트 제공업체로 전송됩니다. 이 컴퓨터의 프로그램을 신뢰하는 경우에만 켜세요."
 },
 "hi": {
  "Stop the agent": "एजेंट रोकें",
  "Agent stopped": "एजेंट रोका गया",
  "Copy": "कॉपी करें",
  "Copied": "कॉपी हो गया",
  "Other programs (MCP, JSON)": "अन्य प्रोग्राम (MCP, JSON)",
  "Commands for scripts: ": "स्क्रिप्ट के लिए कमांड: ",
  "Start the program with “help” for details.": "विवरण के लिए प्रोग्राम को “help” के साथ चलाएँ।",
  "Let AI agents on this computer use my connections": "इस कंप्यूटर के AI एजेंट को मेरे कनेक्शन इस्तेमाल करने दें",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "तब Claude जैसा एजेंट आपके डिवाइस से जुड़ सकता है, उनकी स्क्रीन देख सकता है, माउस और कीबोर्ड चला सकता है, फ़ाइलें कॉपी कर सकता है और कमांड चला सकता है, उतना ही जितना हर डिवाइस अनुमति देता है। हर कनेक्शन यहाँ एक विंडो खोलता है। आप काम को लाइव देखते हैं और एक क्लिक में रोक सकते हैं।",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "स्क्रीनशॉट और आउटपुट आपके एजेंट के प्रदाता को जाते हैं। इसे तभी चालू करें जब आपको इस कंप्यूटर के प्रोग्राम पर भरोसा हो।"
 },
 "id": {
  "Stop the agent": "Hentikan agen",
  "Agent stopped": "Agen dihentikan",
  "Copy": "Salin",
  "Copied": "Disalin",
  "Other programs (MCP, JSON)": "Program lain (MCP, JSON)",
  "Commands for scripts: ": "Perintah untuk skrip: ",
  "Start the program with “help” for details.": "Jalankan program dengan “help” untuk detailnya.",
  "Let AI agents on this computer use my connections": "Izinkan agen AI di komputer ini memakai koneksi saya",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "Agen seperti Claude lalu dapat terhubung ke perangkat Anda, melihat layarnya, memakai mouse dan keyboard, menyalin file, dan menjalankan perintah, sebatas yang diizinkan setiap perangkat. Setiap koneksi membuka jendela di sini. Anda menonton pekerjaannya secara langsung dan menghentikannya dengan satu klik.",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "Tangkapan layar dan keluaran dikirim ke penyedia agen Anda. Aktifkan ini hanya jika Anda memercayai program di komputer ini."
 },
 "vi": {
  "Stop the agent": "Dừng tác tử",
  "Agent stopped": "Đã dừng tác tử",
  "Copy": "Sao chép",
  "Copied": "Đã sao chép",
  "Other programs (MCP, JSON)": "Chương trình khác (MCP, JSON)",
  "Commands for scripts: ": "Lệnh cho script: ",
  "Start the program with “help” for details.": "Khởi động chương trình với “help” để xem chi tiết.",
  "Let AI agents on this computer use my connections": "Cho phép tác tử AI trên máy tính này dùng các kết nối của tôi",
  "An agent such as Claude can then connect to your devices, see their screens, use mouse and keyboard, copy files and run commands, within what each device allows. Every connection opens a window here. You watch the work live and stop it with one click.": "Khi đó, một tác tử như Claude có thể kết nối với thiết bị của bạn, xem màn hình, dùng chuột và bàn phím, sao chép tệp và chạy lệnh, trong phạm vi mà từng thiết bị cho phép. Mỗi kết nối mở một cửa sổ ở đây. Bạn theo dõi công việc trực tiếp và dừng nó chỉ bằng một cú nhấp.",
  "Screenshots and output go to the provider of your agent. Switch this on only if you trust the programs on this computer.": "Ảnh chụp màn hình và kết quả được gửi đến nhà cung cấp tác tử của bạn. Chỉ bật tùy chọn này nếu bạn tin tưởng các chương trình trên máy tính này."
 }
})catalogue";

}  // namespace i18n::internal
