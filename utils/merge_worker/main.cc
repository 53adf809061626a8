// The merge worker: runs the outside merge script for the service, one
// request at a time, in a process of its own (see utils/merge.h).

#include <malloc.h>
#include <signal.h>

#include "utils/kept_worker.h"
#include "utils/merge_worker/interpreter.h"

int main() {
  // A merge frees a whole interpreter heap of small blocks and then asks for
  // blocks of the documents' size: with fast bins every such request first
  // sorts the freed small blocks (malloc_consolidate), which cost a large
  // reload about a tenth of its time.
  mallopt(M_MXFAST, 0);
  // The self-imposed deadline ends the worker by SIGALRM, whatever the
  // service ignored; a service that is gone ends it by SIGPIPE.
  signal(SIGALRM, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  return utils::ServeFrames(merge_worker::ServeMerge, merge_worker::PrepareInterpreter);
}
