#include "funcoes/funcoes_impl.h"

#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "common/ascii_text.h"
#include "common/client_error.h"
#include "common/error_log.h"
#include "data/attachment_pool.h"
#include "data/db_error.h"
#include "data/dm_pedidos.h"
#include "data/password_hash.h"
#include "data/sql_query.h"
#include "data/transaction_guard.h"
#include "funcoes/criptografia.h"
#include "funcoes/internal/assembly_lock.h"
#include "funcoes/internal/stock_update.h"

namespace pedidos {
namespace {

// The statement texts as the service sends them once their leading and
// trailing blanks are dropped; inner blanks are kept as they stand.
constexpr std::string_view kAlteraStatusSql =
    " UPDATE PEDIDOS  SET PED_STATUS = :PPED_STATUS   WHERE (PED_CODIGO = :PPED_CODIGO) ";
constexpr std::string_view kAumentaEstoqueSql =
    "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = PRO_ESTOQUEATUAL + :PRO_ESTOQUEATUAL "
    "WHERE PRO_CODIGO = :PRO_CODIGO";
constexpr std::string_view kDiminuiEstoqueSql =
    "UPDATE PRODUTOS SET PRO_ESTOQUEATUAL = PRO_ESTOQUEATUAL - :PRO_ESTOQUEATUAL "
    "WHERE PRO_CODIGO = :PRO_CODIGO";
// Whether the product of a stock update exists, asked when the update changed
// no row.
constexpr std::string_view kProdutoExisteSql =
    "SELECT PRO_CODIGO FROM PRODUTOS WHERE PRO_CODIGO = :PRO_CODIGO";
// The candidates by user name only, at most Tfuncoes::kMaxSupplierCandidates
// of them (the database stops there): passwords are verified here, against the
// stored hash (or the clear text of an older database). No order is asked
// for, so the database reads no more rows than it returns.
const std::string& IdentificaFornecedorSql() {
  static const std::string sql =
      " SELECT FOR_CODIGO, FOR_DESCRICAO, FOR_SENHA FROM FORNECEDORES  WHERE FOR_USUARIO = "
      ":PFOR_USUARIO ROWS " +
      std::to_string(Tfuncoes::kMaxSupplierCandidates) + " ";
  return sql;
}
constexpr std::string_view kProdutosDevidosSql =
    "SELECT PRO_CODIGO, FOR_CODIGO, PRO_QNTDECOMPRAAUTO FROM PRODUTOS WHERE PRO_ESTOQUEATUAL "
    "<= PRO_ESTOQUEMINIMO ";
constexpr std::string_view kPedidoAbertoSql =
    "SELECT PEDIDOS.PED_CODIGO FROM PEDIDOS WHERE( (PEDIDOS.FOR_CODIGO = :PFOR_CODIGO) and "
    "(PEDIDOS.PED_STATUS = 'A') ) ";
// The new order's number comes back with the insert: the order's first item
// goes into the same transaction.
constexpr std::string_view kGeraPedidoSql =
    "  INSERT INTO PEDIDOS (FOR_CODIGO,PED_DATA,PED_STATUS)   VALUES (:FOR_CODIGO,'TODAY','A') "
    "RETURNING PED_CODIGO";
constexpr std::string_view kProdutoEmPedidoAbertoSql =
    "SELECT PEDIDOS.PED_CODIGO FROM PEDIDOS    INNER JOIN ITENS_PEDIDO ON (PEDIDOS.PED_CODIGO = "
    "ITENS_PEDIDO.PED_CODIGO) WHERE( (PEDIDOS.FOR_CODIGO = :PFOR_CODIGO) and "
    "(ITENS_PEDIDO.PRO_CODIGO = :PPRO_CODIGO) and (PEDIDOS.PED_STATUS = 'A') ) ";
constexpr std::string_view kInsereItemSql =
    "INSERT INTO ITENS_PEDIDO (PED_CODIGO,PRO_CODIGO,ITP_QNTDE)  VALUES "
    "(:PED_CODIGO,:PRO_CODIGO,:ITP_QNTDE) ";

// The open-order code that stands for "this supplier has no open order".
constexpr std::string_view kSemPedidoAberto = "0";

// Refusal of an argument the operation must not store; caught by the
// operation like any failure of its step.
class ERejectedArgument : public EClientError {
 public:
  using EClientError::EClientError;
};

// A deciphered argument that the database could not take as a value of its
// column.
class EArgumentValueError : public EClientError {
 public:
  using EClientError::EClientError;
};

// Logs the failure being handled of an operation that binds the client's
// deciphered arguments (call it inside a catch block only). A value the
// database cannot take as one of its column's type is the client's error,
// not the database's: most often the client enciphered the arguments with
// another key than the service's, and they deciphered to bytes that are no
// number.
void LogFailureOfArguments() noexcept {
  try {
    throw;
  } catch (const EFirebirdError& error) {
    if (!error.value_not_of_its_type()) {
      LogCurrentException();
      return;
    }
    // The last item of the client library's text names the value's fault;
    // the items before it ("Dynamic SQL Error", the SQL code) add nothing.
    std::string_view cause = error.what();
    const std::size_t last_item = cause.rfind("\n-");
    if (last_item != std::string_view::npos) cause.remove_prefix(last_item + 2);
    try {
      throw EArgumentValueError(
          std::string("A deciphered argument is not a value of its column (as when the client "
                      "enciphers with another key than the service's): ") +
          std::string(cause));
    } catch (...) {
      LogCurrentException();
    }
  } catch (...) {
    LogCurrentException();
  }
}

// True when `text` holds a byte XML 1.0 cannot carry: a control character
// below 0x20 other than tab, line feed and carriage return.
bool HoldsControlCharacterXmlCannotCarry(std::string_view text) {
  for (const char c : text) {
    const auto code = static_cast<unsigned char>(c);
    if (code < 0x20 && c != '\t' && c != '\n' && c != '\r') return true;
  }
  return false;
}

// The connection of one database step: a fresh orders data module, whose
// construction opens its connection, handed to `work`; the module goes
// whichever way `work` ends, and when building it fails, nothing of the step
// remains.
//
// On kept attachments the step takes only what it uses of the module, its
// connection: the module's five queries would run with NULL parameters and
// their rows would never be read, so a client cannot tell the difference,
// while their work (a scan of every order among it) would be most of the
// step's.
template <typename Work>
decltype(auto) OnStepConnection(const ConnectionSettings& settings, Work&& work) {
  if (settings.attachments && settings.attachments->keeps()) {
    SqlConnection connection("sqlConexao", settings);
    connection.Open();
    return std::forward<Work>(work)(connection);
  }
  TDMPedidos module(settings);
  return std::forward<Work>(work)(module.sqlConexao());
}

// One database step: a statement with `sql` on the step's connection,
// handed to `work`; the statement goes before the connection.
template <typename Work>
decltype(auto) RunStep(const ConnectionSettings& settings, std::string_view sql, Work&& work) {
  return OnStepConnection(settings, [&](SqlConnection& connection) -> decltype(auto) {
    SqlQuery statement("sqlFuncoes", connection);
    statement.SetSql(std::string(Trim(sql, kControlsAndSpace)));
    return std::forward<Work>(work)(statement);
  });
}

// Each assembly reads the open orders and items, then writes what it found
// missing; two of them interleaved could both find a supplier without an open
// order, or a product without an item, and both write it. So an assembly
// holds, from before its scan to its end, first this mutex, which queues the
// assemblies of this process without a connection each waiting in the
// database, then the database's assembly lock (AssemblyLock), which queues
// them with those of every other process on the same database. Every
// assembly thus sees all that the previous one committed.
std::timed_mutex& AssemblyMutex() {
  static std::timed_mutex mutex;
  return mutex;
}

// The assembly's hold of AssemblyMutex, waiting at most `bound` (zero: no
// bound), as long as a wait for the database's lock may take. Throws when
// the wait runs out.
std::unique_lock<std::timed_mutex> LockAssemblyMutex(std::chrono::milliseconds bound) {
  std::unique_lock<std::timed_mutex> hold(AssemblyMutex(), std::defer_lock);
  if (bound.count() <= 0) {
    hold.lock();
  } else if (!hold.try_lock_for(bound)) {
    throw std::runtime_error("Another assembly of this process held the lock too long");
  }
  return hold;
}

}  // namespace

FuncoesContext FuncoesContext::FromSettings(const Settings& settings) {
  return FuncoesContext{
      ConnectionSettings::FromSettings(settings), CipherKeyFromSetting(settings.cipher_key), {}};
}

Tfuncoes::Tfuncoes(FuncoesContext context) : context_(std::move(context)) {}

std::string Tfuncoes::Decifra(const std::string& enciphered) const {
  return Decipher(enciphered, context_.cipher_key);
}

std::string Tfuncoes::MontaPedidos() {
  try {
    const std::unique_lock<std::timed_mutex> in_process =
        LockAssemblyMutex(context_.connection.answer_timeout);
    const AssemblyLock in_database(context_.connection);
    // Whether an order or item the scan found missing was not written: the
    // answer then reports the failure, while every other product is still
    // ordered.
    bool failed = false;
    // The scan keeps its connection and cursor open while every routine below
    // opens and closes a connection of its own; each routine's statement is
    // committed on return, so later rows see the orders and items written for
    // earlier ones.
    RunStep(context_.connection, kProdutosDevidosSql, [&](SqlQuery& scan) {
      scan.Open();
      const std::size_t produto_field = scan.FieldIndex("PRO_CODIGO");
      const std::size_t fornecedor_field = scan.FieldIndex("FOR_CODIGO");
      const std::size_t quantidade_field = scan.FieldIndex("PRO_QNTDECOMPRAAUTO");
      for (; !scan.Eof(); scan.Next()) {
        // No row is started once the lock may soon be lost; the products
        // left stay due and the next assembly goes on with them.
        if (!in_database.HasTimeLeft()) {
          throw std::runtime_error("The assembly lock's time ran out");
        }
        const std::string produto = scan.Value(produto_field).ToText();
        const std::string fornecedor = scan.Value(fornecedor_field).ToText();
        if (scan.Value(quantidade_field).IsNull()) {
          // Its own data keeps the product from ever being ordered: it is
          // named, and no order is opened for it.
          LogRequestError("product " + produto +
                              " is due but has no automatic purchase quantity (PRO_QNTDECOMPRAAUTO "
                              "is NULL): it is not ordered",
                          LogPriority::kWarning);
          continue;
        }
        const std::string quantidade = scan.Value(quantidade_field).ToText();
        // A lookup or presence check that failed tells nothing: the product
        // is left for the next assembly, never taken for one without an
        // open order (which would open a second one) or without an item.
        const std::optional<std::string> pedido = PedidoAbertoFornecedor(fornecedor);
        if (!pedido) {
          failed = true;
          continue;
        }
        if (*pedido == kSemPedidoAberto) {
          if (!GeraPedido(fornecedor, produto, quantidade)) failed = true;
          continue;
        }
        const std::optional<bool> presente = ProdutoEmPedidoAberto(fornecedor, produto);
        if (!presente) {
          failed = true;
        } else if (!*presente && !InsereItemPedido(*pedido, produto, quantidade)) {
          failed = true;
        }
      }
    });
    return std::string(failed ? kProblemasMontagem : kPedidosEncaminhados);
  } catch (...) {
    LogCurrentException();
    return std::string(kProblemasMontagem);
  }
}

bool Tfuncoes::AtualizarEstoqueProduto(const std::string& codigo_produto, const std::string& qntde,
                                       const std::string& operacao) {
  std::string_view sql;
  if (operacao == "+") {
    sql = kAumentaEstoqueSql;
  } else if (operacao == "-") {
    sql = kDiminuiEstoqueSql;
  } else {
    LogRequestError("Operacao is neither + nor -", LogPriority::kWarning);
    return false;
  }
  try {
    RunStep(context_.connection, sql, [&](SqlQuery& update) {
      update.SetParamText("PRO_ESTOQUEATUAL", Decifra(qntde));
      const std::string produto = Decifra(codigo_produto);
      update.SetParamText("PRO_CODIGO", produto);
      SqlQuery product("sqlFuncoes", update.connection());
      product.SetSql(std::string(kProdutoExisteSql));
      product.SetParamText("PRO_CODIGO", produto);
      RunStockUpdate(update, product);
    });
    return true;
  } catch (...) {
    LogFailureOfArguments();
    return false;
  }
}

std::string Tfuncoes::AlterarStatusPedido(const std::string& codigo_pedido,
                                          const std::string& status) {
  try {
    RunStep(context_.connection, kAlteraStatusSql, [&](SqlQuery& update) {
      const std::string plain_status = Decifra(status);
      if (HoldsControlCharacterXmlCannotCarry(plain_status)) {
        throw ERejectedArgument("The status holds a control character");
      }
      update.SetParamText("PPED_STATUS", plain_status);
      update.SetParamText("PPED_CODIGO", Decifra(codigo_pedido));
      update.Execute();
    });
    return std::string(kPedidoAtualizado);
  } catch (...) {
    LogFailureOfArguments();
    return std::string(kProblemasAtualizacaoPedido);
  }
}

bool Tfuncoes::IdentificaFornecedor(const std::string& usuario, const std::string& senha,
                                    std::string& codigo, std::string& nome) {
  codigo.clear();
  nome.clear();
  try {
    return RunStep(context_.connection, IdentificaFornecedorSql(), [&](SqlQuery& lookup) {
      lookup.params().at(0).SetText(Decifra(usuario));
      const std::string password = Decifra(senha);
      lookup.Open();
      int derivations = 0;
      for (int row = 0; row < kMaxSupplierCandidates && !lookup.Eof(); ++row, lookup.Next()) {
        const DbValue stored_value = lookup.FieldByName("FOR_SENHA");
        if (stored_value.IsNull()) continue;  // NULL equals no password
        const std::string stored = stored_value.ToText();
        if (VerificationDerives(stored)) {
          if (derivations == kMaxPasswordDerivations) continue;
          ++derivations;
        }
        if (!VerifyPassword(password, stored)) continue;
        std::string found_codigo = lookup.FieldByName("FOR_CODIGO").ToText();
        std::string found_nome = lookup.FieldByName("FOR_DESCRICAO").ToText();
        codigo = std::move(found_codigo);
        nome = std::move(found_nome);
        return true;
      }
      if (derivations == 0) SpendPasswordVerification(password);
      return false;
    });
  } catch (...) {
    LogFailureOfArguments();
    codigo.clear();
    nome.clear();
    return false;
  }
}

std::optional<std::string> Tfuncoes::PedidoAbertoFornecedor(const std::string& fornecedor) {
  try {
    return RunStep(context_.connection, kPedidoAbertoSql, [&](SqlQuery& lookup) {
      lookup.params().at(0).SetText(fornecedor);
      lookup.Open();
      if (lookup.Eof()) return std::string(kSemPedidoAberto);
      return lookup.Value(0).ToText();
    });
  } catch (...) {
    LogCurrentException();
    return std::nullopt;
  }
}

bool Tfuncoes::GeraPedido(const std::string& fornecedor, const std::string& produto,
                          const std::string& quantidade) {
  try {
    OnStepConnection(context_.connection, [&](SqlConnection& connection) {
      // The order and its first item commit together: an open order never
      // stands without items, whatever stops the assembly between them.
      TransactionGuard transaction(connection);
      transaction.Start();
      SqlQuery order("sqlFuncoes", connection);
      order.SetSql(std::string(Trim(kGeraPedidoSql, kControlsAndSpace)));
      order.params().at(0).SetText(fornecedor);
      const std::string pedido = order.ExecSqlReturning().at(0).ToText();
      if (context_.between_order_and_item) context_.between_order_and_item();
      SqlQuery item("sqlFuncoes", connection);
      item.SetSql(std::string(Trim(kInsereItemSql, kControlsAndSpace)));
      item.SetParamText("PED_CODIGO", pedido);
      item.SetParamText("PRO_CODIGO", produto);
      item.SetParamText("ITP_QNTDE", quantidade);
      item.Execute();
      transaction.Commit();
    });
    return true;
  } catch (...) {
    LogCurrentException();
    return false;
  }
}

std::optional<bool> Tfuncoes::ProdutoEmPedidoAberto(const std::string& fornecedor,
                                                    const std::string& produto) {
  try {
    return RunStep(context_.connection, kProdutoEmPedidoAbertoSql, [&](SqlQuery& lookup) {
      lookup.params().at(0).SetText(fornecedor);
      lookup.params().at(1).SetText(produto);
      lookup.Open();
      return !lookup.Eof();
    });
  } catch (...) {
    LogCurrentException();
    return std::nullopt;
  }
}

bool Tfuncoes::InsereItemPedido(const std::string& pedido, const std::string& produto,
                                const std::string& quantidade) {
  try {
    RunStep(context_.connection, kInsereItemSql, [&](SqlQuery& insert) {
      insert.SetParamText("PED_CODIGO", pedido);
      insert.SetParamText("PRO_CODIGO", produto);
      insert.SetParamText("ITP_QNTDE", quantidade);
      insert.Execute();
    });
    return true;
  } catch (...) {
    LogCurrentException();
    return false;
  }
}

}  // namespace pedidos
