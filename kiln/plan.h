#pragma once

// The plan of a dry run or a check: what the probes of the migrator learn about the schema changes
// it would send. The run that plans owns it and decides how it is printed.

#include <string>

namespace kiln {

// Receives what the migrator finds out about the planned changes; carried by a handle's
// configuration (`Config::Plan`) and shared by every session derived from it.
class Plan {
 public:
  virtual ~Plan() = default;
  // A note on the change planned next, found by a read of the stored rows: a text such as
  // "will fail: 1 row of projects has NULL in name".
  virtual void Note(std::string text) = 0;
  // The cost of the change planned next on a table that exists: the lock it takes, what that
  // lock blocks, whether it reads or rewrites the rows, and the table's size.
  virtual void Cost(std::string text) { (void)text; }
};

}  // namespace kiln
