// Preloaded into keslo by the real-file-system test to show that the test
// can fail: every sync returns at once, having done nothing, so what keslo
// acknowledges may still be only in the cache when the power goes.
#include <fcntl.h>
#include <sys/types.h>

extern "C" {

int fsync(int) { return 0; }

int fdatasync(int) { return 0; }

int syncfs(int) { return 0; }

void sync() {}

int sync_file_range(int, off64_t, off64_t, unsigned int) { return 0; }

}  // extern "C"
