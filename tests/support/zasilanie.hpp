// A folder on a file system that keeps only what was synced (zasilanie.py, a FUSE layer over a
// backing folder): the test cuts the power after a chosen number of changes and then puts back
// what a disk would hold after the cut. Needs root, /dev/fuse and Debian's python3-fusepy.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "support.hpp"

namespace kalmero_test {

class Zasilanie {
 public:
  // Mounts the layer over `punkt` (made when missing), its files kept in `tlo`. Where it cannot
  // be mounted, `dostepne()` is false and `powod()` says why.
  Zasilanie(const fs::path& tlo, const fs::path& punkt);
  ~Zasilanie();  // unmounts
  Zasilanie(const Zasilanie&) = delete;
  Zasilanie& operator=(const Zasilanie&) = delete;

  bool dostepne() const { return dostepne_; }
  const std::string& powod() const { return powod_; }

  struct Stan {
    long zmiany = 0;    // changes of the file system since the last restore
    bool odciete = false;
    std::string opis;   // the change the cut fell on
  };
  // The power goes after `k` more changes: every operation from the next one on fails (EIO).
  // With `nazwy`, the names of every folder as they are at the cut survive as well (a journal
  // that wrote the names while the data waited), each file with its last synced content.
  void uzbroj(long k, bool nazwy = false);
  Stan stan();
  // What the disk holds after the cut becomes the live folder, and the power is back. Only
  // with nothing of the folder open.
  void przywroc();

 private:
  std::string polecenie(const std::string& linia);

  fs::path punkt_, gniazdo_;
  std::unique_ptr<Child> warstwa_;
  bool dostepne_ = false;
  std::string powod_;
};

}  // namespace kalmero_test
