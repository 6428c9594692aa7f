// The reference of the start-up benchmark: the smallest Qt Widgets program with one window.
#include <QApplication>
#include <QWidget>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QWidget w;
  w.setWindowTitle("ORVU ZEDUVOR reference");
  w.resize(1180, 720);
  w.show();
  return app.exec();
}
