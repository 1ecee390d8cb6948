// The module pool with modules of the test's own: one module class per
// application, sets reused oldest first, sets returned on every path, and the
// pool's failure texts.
#include "host/module_pool.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <utility>

#include "host/fake_server.h"
#include "host/host_error.h"

namespace pedidos {
namespace {

using testing::FakeExchange;
using testing::FakeRequest;

// A module that answers with its own number and runs the test's hook first.
class NumberedModule final : public TWebModule, public TWebDispatcher {
 public:
  // The module keeps a pointer to the hook, not a copy. A test can therefore change the hook after
  // the pool has built the module, and the hook must outlive the module.
  NumberedModule(int number, std::function<void()>* hook, bool is_dispatcher)
      : number_(number), hook_(hook), is_dispatcher_(is_dispatcher) {}
  // Returning null plays a module without a dispatcher, which the pool answers with an error of
  // its own.
  TWebDispatcher* FindWebDispatcher() override { return is_dispatcher_ ? this : nullptr; }
  // The hook runs while the pool still counts this set as in use, which lets a test send a second
  // request or throw from inside the first. The check comes first because calling an empty
  // std::function throws.
  bool HandleRequest(TISAPIRequest&, TISAPIResponse& response) override {
    if (*hook_) (*hook_)();
    response.SetContent("module " + std::to_string(number_));
    return true;
  }

 private:
  const int number_;
  std::function<void()>* hook_;
  const bool is_dispatcher_;
};

class ModulePoolTest : public ::testing::Test {
 protected:
  // Modules are numbered in the order they are built, so the number in an answer tells which set
  // served it. The factory captures the fixture; the pools are locals of the test bodies and are
  // gone before it.
  TWebModuleClass ModuleClass(const char* name = "TNumbered", bool is_dispatcher = true) {
    return {name, [this, is_dispatcher] {
              return std::make_unique<NumberedModule>(++created_, &hook_, is_dispatcher);
            }};
  }
  // Runs one request through `pool`; the body the module wrote.
  std::string Serve(TWebRequestHandler& pool) {
    // Exchange, request and response are locals, so a hook may call Serve again from inside a
    // running request.
    FakeExchange exchange(FakeRequest{});
    TISAPIRequest request(*exchange.Ecb());
    TISAPIResponse response(request);
    EXPECT_TRUE(pool.HandleRequest(request, response));
    EXPECT_TRUE(response.Sent());
    return exchange.written;
  }

  int created_ = 0;
  std::function<void()> hook_;
};

// The two accepted registrations carry separate factories under one name, and the refused one
// differs in its name.
TEST_F(ModulePoolTest, OneModuleClassPerApplication) {
  TWebRequestHandler pool;
  pool.SetWebModuleClass(ModuleClass("TNumbered"));
  pool.SetWebModuleClass(ModuleClass("TNumbered"));  // the same class again
  try {
    pool.SetWebModuleClass(ModuleClass("TOther"));
    FAIL() << "no error";
  } catch (const EWebHostException& error) {
    EXPECT_STREQ(error.what(), "Only one data module per application");
  }
}

TEST_F(ModulePoolTest, IdleSetsAreReusedOldestFirst) {
  TWebRequestHandler pool;
  pool.SetWebModuleClass(ModuleClass());
  // A request that arrives while another runs gets a second set; the inner
  // one ends first, so its set is the oldest idle one.
  std::string inner;
  bool nested = false;
  hook_ = [&] {
    // std::exchange returns the old value: the outer request sees false and goes on, and the
    // nested one sees true and returns, which ends the recursion.
    if (std::exchange(nested, true)) return;
    inner = Serve(pool);
  };
  EXPECT_EQ(Serve(pool), "module 1");
  EXPECT_EQ(inner, "module 2");
  EXPECT_EQ(pool.IdleCount(), 2u);
  // The idle order is now 2, 1. The next request takes set 2 and puts it back behind set 1, so the
  // one after it gets set 1 and no third module is built.
  hook_ = nullptr;
  EXPECT_EQ(Serve(pool), "module 2");
  EXPECT_EQ(Serve(pool), "module 1");
  EXPECT_EQ(created_, 2);
  EXPECT_EQ(pool.ActiveCount(), 0u);
}

TEST_F(ModulePoolTest, SetsAreReturnedWhenTheModuleFails) {
  TWebRequestHandler pool;
  pool.SetWebModuleClass(ModuleClass());
  // The exception passes through the pool to the caller, yet the set must go back to the idle
  // ones. A set left active would use up a place under the limit for good.
  hook_ = [] { throw std::runtime_error("module failed"); };
  FakeExchange exchange(FakeRequest{});
  TISAPIRequest request(*exchange.Ecb());
  TISAPIResponse response(request);
  EXPECT_THROW(pool.HandleRequest(request, response), std::runtime_error);
  EXPECT_EQ(pool.ActiveCount(), 0u);
  EXPECT_EQ(pool.IdleCount(), 1u);
}

TEST_F(ModulePoolTest, FailureTexts) {
  // Only the pool's own error type is turned into text; another exception would escape and fail
  // the test.
  const auto failure = [](TWebRequestHandler& pool) -> std::string {
    FakeExchange exchange(FakeRequest{});
    TISAPIRequest request(*exchange.Ecb());
    TISAPIResponse response(request);
    try {
      pool.HandleRequest(request, response);
    } catch (const EWebHostException& error) {
      return error.what();
    }
    return "no error";
  };
  TWebRequestHandler no_class;
  EXPECT_EQ(failure(no_class), "No data modules registered");

  TWebRequestHandler no_dispatcher;
  no_dispatcher.SetWebModuleClass(ModuleClass("TNumbered", /*is_dispatcher=*/false));
  EXPECT_EQ(failure(no_dispatcher), "No dispatcher component found on data module");
  EXPECT_EQ(no_dispatcher.ActiveCount(), 0u);
  EXPECT_EQ(no_dispatcher.IdleCount(), 1u);  // the set keeps its module
  // Restarts the numbering, so that the next pool's first module is "module 1" again.
  created_ = 0;

  // With a limit of one, the outer request holds the single place while its hook sends another,
  // which is refused. The outer one still finishes normally.
  TWebRequestHandler full(1);
  full.SetWebModuleClass(ModuleClass());
  std::string refusal;
  bool tried = false;
  hook_ = [&] {
    if (std::exchange(tried, true)) return;
    refusal = failure(full);
  };
  EXPECT_EQ(Serve(full), "module 1");
  EXPECT_EQ(refusal, "Maximum number of concurrent connections exceeded.  Please try again later");
  EXPECT_EQ(full.ActiveCount(), 0u);

  // A limit of 0 means no limit. The hook nests while depth is below 40, so 39 inner requests and
  // the outer one are active together and leave 40 idle sets.
  TWebRequestHandler unlimited(0);
  unlimited.SetWebModuleClass(ModuleClass());
  int depth = 0;
  hook_ = [&] {
    if (++depth < 40) Serve(unlimited);
  };
  EXPECT_EQ(Serve(unlimited).substr(0, 7), "module ");
  EXPECT_EQ(unlimited.IdleCount(), 40u);
}

// Without the cache a set ends with its request, so the second request gets a newly built module.
TEST_F(ModulePoolTest, WithoutCachingSetsAreFreed) {
  TWebRequestHandler pool(32, /*cache_module_sets=*/false);
  pool.SetWebModuleClass(ModuleClass());
  EXPECT_EQ(Serve(pool), "module 1");
  EXPECT_EQ(Serve(pool), "module 2");
  EXPECT_EQ(pool.IdleCount(), 0u);
}

TEST(ExceptionClassName, NamesTheDynamicClass) {
  EXPECT_EQ(ExceptionClassName(EWebHostException("x")), "EWebHostException");
  EXPECT_EQ(ExceptionClassName(std::runtime_error("x")), "std::runtime_error");
  // The reference keeps the temporary object alive. Its static type is std::exception, so the name
  // has to come from the object's run-time type.
  const std::exception& as_base = EWebHostException("y");
  EXPECT_EQ(ExceptionClassName(as_base), "EWebHostException");
}

}  // namespace
}  // namespace pedidos
