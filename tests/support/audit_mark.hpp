#pragma once
// The audit records written since a point in a test: `set` writes a marker
// record, `since` gives the records after the latest marker as
// "event/outcome/detail", oldest first.
#include <string>
#include <vector>

namespace keldmarch_test {

class AuditMark {
  public:
    void set();
    std::vector<std::string> since() const;

  private:
    std::string mark_;
};

}  // namespace keldmarch_test
