#pragma once

// A stand-in for the registry: the test sets string values (which makes
// their keys exist) and empty keys; every call is recorded and any can be
// made to fail through faults ("subkeys", "value", with the key as
// detail), which reads as a missing key, as a key that cannot be opened
// does.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/hive.h"
#include "platform/testing/faults.h"

namespace talvo::platform::testing {

class FakeRegistry : public Registry {
 public:
  Faults faults;

  void setValue(HiveRoot root, const std::string& key, const std::string& name, std::string value);
  void addKey(HiveRoot root, const std::string& key);

  std::vector<std::string> subkeys(HiveRoot root, std::string_view key) override;
  std::optional<std::string> value(HiveRoot root, std::string_view key,
                                   std::string_view name) override;

 private:
  struct Key {
    std::string name;
    std::map<std::string, std::string> values;  // folded name -> value
  };
  // Every key by its folded full path, parents included.
  mutable std::mutex mu_;
  std::map<std::pair<HiveRoot, std::string>, Key> keys_;
  Key& make(HiveRoot root, const std::string& key);
};

}  // namespace talvo::platform::testing
