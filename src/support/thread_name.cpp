/*
 * Names the calling thread through pthreads, as the kernel shows it.
 */
#include "support/thread_name.hpp"

#include <pthread.h>

namespace velmora {

void name_this_thread(ThreadName name) { pthread_setname_np(pthread_self(), name.c_str()); }

}  // namespace velmora
