// veldari-detector: the desktop application.
#include "shell/desktop.hpp"

extern "C" void veldari_page_register_resource(void);

int main() {
  veldari_page_register_resource();
  return veldari::shell::run_desktop();
}
