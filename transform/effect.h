#pragma once

// What running a transform involves, as each transform states it about
// itself. Where a request that runs it is answered is the server's choice
// (halvard/placement.h), made from this fact alone.

namespace transform {

enum class Effect {
  kReadsMemory,      // its input only
  kReadsCachedCopy,  // a parsed copy of a file, read again only when the file changed; where the
                     // thread may not block (utils::MayBlock() false) it then throws utils::WouldBlock
                     // before any effect
  kMayBlock,         // reads files, may wait on a lock held across such a read
  kCallsService,     // asks this service for another value (a loopback request) and waits for its answer
};

}  // namespace transform
