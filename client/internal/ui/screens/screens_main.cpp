// The screens tool: saves every registered page and dialog as a picture, in English, German,
// Japanese and Arabic, light and dark, 1180 and 560 wide:
//   screens OUTDIR [NAME-PREFIX] [--shard=I/N] [--sample] [--ci] [--texts] [--check-words]
// writes OUTDIR/<name>-<lang>-<variant>-<width>.png and prints one line per picture; --texts
// writes beside each picture a .txt file with every visible text of the page, one per line
// (labels, buttons, menu entries, tooltips, placeholder texts, window titles). --check-words
// builds each page once in English, saves no picture and fails, naming the page and the text,
// on a text a Linux user should not read (the product's name made a word, another system's
// places); see ui::testing::ForeignWord. With a
// shard only every N-th picture is made, starting at the I-th (0-based), so several processes
// can share the work. --sample makes each page once, in a language, theme and width that turn
// from page to page (the sanitizer builds: every page built, in a sixteenth of the time).
// --ci makes each page three times, 1180 wide: English light (left to right), Arabic dark
// (right to left) and German light (long words); with --check-words the English pictures are
// saved and their texts checked as well (the test suite's pictures; the whole matrix stays
// with make screens).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/internal/ui/screens/screen.h"
#include "client/internal/ui/testing/harness.h"

int main(int argc, char** argv) {
  std::string out, prefix;
  int shard = 0, shards = 1;
  int plain = 0;
  bool sample = false, texts = false, checkWords = false, ci = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.rfind("--shard=", 0) == 0) {
      if (std::sscanf(a.c_str() + 8, "%d/%d", &shard, &shards) != 2 || shards < 1 || shard < 0 ||
          shard >= shards) {
        std::fprintf(stderr, "screens: bad shard %s\n", a.c_str());
        return 2;
      }
    } else if (a == "--sample") {
      sample = true;
    } else if (a == "--ci") {
      ci = true;
    } else if (a == "--texts") {
      texts = true;
    } else if (a == "--check-words") {
      checkWords = true;
    } else if (plain++ == 0) {
      out = a;
    } else {
      prefix = a;
    }
  }
  if (out.empty()) {
    std::fprintf(stderr,
                 "usage: screens OUTDIR [NAME-PREFIX] [--shard=I/N] [--sample] [--ci] "
                 "[--texts] [--check-words]\n");
    return 2;
  }
  std::filesystem::create_directories(out);
  ui::testing::qtApp();
  int written = 0, failed = 0, seen = 0, page = 0, foreign = 0, read = 0;
  // The renders of each page: language, theme and width.
  struct render {
    std::string lang, variant;
    int width;
  };
  std::vector<render> renders;
  if (ci) {
    renders = {{"en", "light", 1180}, {"ar", "dark", 1180}, {"de", "light", 1180}};
  } else if (checkWords) {
    renders = {{"en", "light", 1180}};
  } else {
    for (const char* lang : {"en", "ar", "de", "ja"})
      for (const char* variant : {"light", "dark"})
        for (int width : {1180, 560}) renders.push_back({lang, variant, width});
  }
  // Only the word check alone saves no picture.
  const bool pictures = ci || !checkWords;
  for (const auto& sc : ui::screens()) {
    if (sc.name.rfind(prefix, 0) != 0) continue;
    size_t wanted = static_cast<size_t>(page++) % renders.size();
    for (size_t kind = 0; kind < renders.size(); ++kind) {
      const std::string& lang = renders[kind].lang;
      const std::string& variant = renders[kind].variant;
      const int width = renders[kind].width;
      if (sample && kind != wanted) continue;
      if (seen++ % shards != shard) continue;
      ui::testing::options o;
      o.language = lang;
      o.theme = variant;
      o.width = width;
      o.height = sc.height;
      o.trayAvailable = true;
      o.operatorOnly = !sc.fullMode;
      ui::testing::harness h(o);
      sc.show(h.s());
      h.settle(5);
      if (checkWords && lang == "en") {
        for (const std::string& t : h.visibleTexts()) {
          std::string w = ui::testing::ForeignWord(t);
          if (w.empty()) continue;
          std::printf("%s: \"%s\" (%s)\n", sc.name.c_str(), t.c_str(), w.c_str());
          ++foreign;
        }
        ++read;
      }
      if (!pictures) continue;
      QImage img = h.grab();
      std::string file =
          out + "/" + sc.name + "-" + lang + "-" + variant + "-" + std::to_string(width) + ".png";
      if (img.isNull() || !img.save(QString::fromStdString(file))) {
        std::fprintf(stderr, "screens: could not write %s\n", file.c_str());
        ++failed;
        continue;
      }
      if (texts) {
        std::string txt = file.substr(0, file.size() - 4) + ".txt";
        std::ofstream f(txt);
        for (const std::string& t : h.visibleTexts()) f << t << "\n";
        if (!f) {
          std::fprintf(stderr, "screens: could not write %s\n", txt.c_str());
          ++failed;
        }
      }
      std::printf("%s\n", file.c_str());
      ++written;
    }
  }
  bool ok = true;
  if (checkWords) {
    std::printf("screens: %d pages read, %d texts with words a Linux user should not read\n", read,
                foreign);
    ok = foreign == 0 && read > 0;
  }
  if (pictures) {
    std::printf("screens: %d written, %d failed\n", written, failed);
    ok = ok && failed == 0 && written > 0;
  }
  return ok ? 0 : 1;
}
