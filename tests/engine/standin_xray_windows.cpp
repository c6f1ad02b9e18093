// The stand-in core on Windows: a console break or Ctrl+C stops it; it makes
// no adapter.
#include <windows.h>

#include <atomic>
#include <string>

namespace standin {

namespace {
std::atomic<int>* gStop = nullptr;
bool gIgnore = false;

BOOL WINAPI onCtrl(DWORD ev) {
  if (ev != CTRL_C_EVENT && ev != CTRL_BREAK_EVENT && ev != CTRL_CLOSE_EVENT) return FALSE;
  if (!gIgnore) {
    int none = 0;
    gStop->compare_exchange_strong(none, ev == CTRL_CLOSE_EVENT ? 2 : 1);
  }
  return TRUE;
}
}  // namespace

void catchStop(bool ignore, std::atomic<int>* stop) {
  gStop = stop;
  gIgnore = ignore;
  SetConsoleCtrlHandler(onCtrl, TRUE);
}

bool makeTun(const std::string& name, const std::string& cidr, std::string& line) {
  line = "[Info] stand-in: no adapter on this system (" + name + " " + cidr + ")";
  return true;
}

void dropTun() {}

}  // namespace standin
