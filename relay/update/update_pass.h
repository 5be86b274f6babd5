// UpdatePass: lets one self-update at a time past its go-ahead, so that two
// transfers never stage into the same file. Lock-free; safe on any thread.
#pragma once

namespace mosslark::relay {

// Held by the update that passed; released when it ends (a successful update
// never ends: the process image is replaced).
class UpdatePass {
 public:
  // Claims the pass; `held()` is false when another update holds it.
  static UpdatePass claim();
  UpdatePass(UpdatePass&& other) noexcept : held_(other.held_) { other.held_ = false; }
  UpdatePass& operator=(UpdatePass&&) = delete;
  UpdatePass(const UpdatePass&) = delete;
  ~UpdatePass();
  bool held() const { return held_; }
  // Lets the next update through before this one has quite ended (before its
  // last reply goes out, so that a client told of a failure may retry at once).
  void release();

 private:
  explicit UpdatePass(bool held) : held_(held) {}
  bool held_;
};

}  // namespace mosslark::relay
