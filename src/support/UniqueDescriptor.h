#pragma once

namespace varnello {

// Owns one open file descriptor and closes it on every way out. The close in the
// destructor cannot report anything, so where data was written close() is called
// and its result checked. One thread at a time.
class UniqueDescriptor {
public:
    UniqueDescriptor() noexcept = default;
    // Takes `descriptor`; a negative value owns nothing.
    explicit UniqueDescriptor(int descriptor) noexcept : descriptor_(descriptor) {}
    UniqueDescriptor(UniqueDescriptor&& other) noexcept : descriptor_(other.release()) {}
    UniqueDescriptor& operator=(UniqueDescriptor&& other) noexcept;
    ~UniqueDescriptor();

    int get() const noexcept { return descriptor_; }
    bool valid() const noexcept { return descriptor_ >= 0; }

    // Gives the descriptor up without closing it.
    int release() noexcept;
    // Closes now: 0, or close(2)'s errno value. Never retried: on Linux the descriptor
    // is gone even when close reports an error.
    int close() noexcept;

private:
    int descriptor_ = -1;
};

} // namespace varnello
