/*
 * Closes the owned descriptor on reassignment and on destruction. close releases the descriptor
 * before calling close(2), so it is never closed twice, and a negative value means nothing is
 * owned.
 */
#include "support/UniqueDescriptor.h"

#include <cerrno>
#include <unistd.h>

namespace varnello {

UniqueDescriptor& UniqueDescriptor::operator=(UniqueDescriptor&& other) noexcept {
    if (this != &other) {
        close();
        descriptor_ = other.release();
    }
    return *this;
}

UniqueDescriptor::~UniqueDescriptor() {
    close();
}

int UniqueDescriptor::release() noexcept {
    const int descriptor = descriptor_;
    descriptor_ = -1;
    return descriptor;
}

int UniqueDescriptor::close() noexcept {
    if (descriptor_ < 0) {
        return 0;
    }
    return ::close(release()) == 0 ? 0 : errno;
}

} // namespace varnello
