/*
 * Per-thread flag that each NoBlocking clears and, on destruction, restores to its earlier value.
 */
#include "utils/no_blocking.h"

namespace utils {
namespace {

thread_local bool may_block = true;

}  // namespace

bool MayBlock() { return may_block; }

NoBlocking::NoBlocking() : was_(may_block) { may_block = false; }

NoBlocking::~NoBlocking() { may_block = was_; }

}  // namespace utils
