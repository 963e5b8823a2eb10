// The lock held for a whole edit of a file.
#pragma once

#include <string>

#include "host/client/targets.h"

namespace pcxhost {

// An advisory lock (flock) held for a whole edit, so concurrent edits of one file run one
// after another. A missing target locks its folder until it exists; a stream is refused.
class EditLock {
  public:
    explicit EditLock(const std::string& output); // throws Failure
    ~EditLock();
    EditLock(const EditLock&) = delete;
    EditLock& operator=(const EditLock&) = delete;
    const Target& target() const { return target_; }

  private:
    Target target_;
    int fd_ = -1;
};

} // namespace pcxhost
