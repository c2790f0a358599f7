// Shared test fixtures: the port doubles (tests/support/ports.h) and a
// scratch folder as the working directory.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>

#include "tests/support/ports.h"
#include "tests/support/scratch_dir.h"

namespace teevend::testing {

// Runs each test in a fresh scratch folder as the working directory, where
// the real file layer's relative names land.
class InScratchDir : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    scratch_ = std::make_unique<TempDir>();
    dir_ = scratch_->path();
    std::filesystem::current_path(dir_);
  }
  void TearDown() override {
    std::filesystem::current_path(old_);
    scratch_.reset();
  }
  std::filesystem::path old_, dir_;
  std::unique_ptr<TempDir> scratch_;
};

}  // namespace teevend::testing
