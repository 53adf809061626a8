// The merge worker: runs the outside merge script for the service, one
// request at a time, in a process of its own (see utils/merge.h).

#include "utils/merge.h"

int main() { return utils::RunMergeWorker(); }
