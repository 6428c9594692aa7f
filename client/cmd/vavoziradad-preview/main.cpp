// The native host: hands the process arguments to the program's entry on the first thread.
extern "C" void JQDesktop(int argc, char** argv);

int main(int argc, char** argv) {
  JQDesktop(argc, argv);
  return 0;
}
