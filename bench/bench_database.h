// A fresh embedded orders database for one benchmark: created with the schema
// in the temporary folder, kept open by one idle attachment throughout (as a
// server keeps its databases open), dropped again at the end.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include "data/schema.h"
#include "data/sql_connection.h"
#include "data/sql_query.h"

namespace pedidos {

class BenchDatabase {
 public:
  explicit BenchDatabase(const std::string& name) {
    static int counter = 0;
    settings_.database = (std::filesystem::temp_directory_path() /
                          ("pedidos-" + name + "-" + std::to_string(getpid()) + "-" +
                           std::to_string(counter++) + ".fdb"))
                             .string();
    settings_.user_name = "SYSDBA";
    std::filesystem::remove(settings_.database);
    CreateOrdersDatabase(settings_);
    holder_ = std::make_unique<SqlConnection>("sqlHolder", settings_);
    holder_->Open();
  }
  ~BenchDatabase() {
    holder_.reset();
    try {
      DropOrdersDatabase(settings_);
    } catch (...) {
      std::error_code ignored;
      std::filesystem::remove(settings_.database, ignored);
    }
  }
  BenchDatabase(const BenchDatabase&) = delete;
  BenchDatabase& operator=(const BenchDatabase&) = delete;

  [[nodiscard]] const ConnectionSettings& settings() const { return settings_; }

  void Exec(const std::string& sql) {
    SqlQuery query("sqlBench", *holder_);
    query.SetSql(sql);
    query.Execute();
  }

 private:
  ConnectionSettings settings_;
  std::unique_ptr<SqlConnection> holder_;
};

}  // namespace pedidos
