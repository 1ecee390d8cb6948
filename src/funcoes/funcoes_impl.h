// Tfuncoes: the implementation of the business interface Ifuncoes over the
// orders database.
//
// Every statement runs in a database step of its own: a fresh orders data
// module (TDMPedidos, whose construction opens its connection), one statement
// on that module's connection with every value bound as text, then the
// statement and the module released, after success and failure alike. A
// statement outside an explicit transaction commits by itself, so each step is
// durable before the operation goes on and no two steps are atomic together.
// Enciphered arguments are deciphered inside their step, after the module has
// been created, with the key ChaveCriptografia.
//
// A Tfuncoes holds only its configuration, fixed at construction; nothing
// survives between calls. The application creates one object per call:
//
//   const FuncoesContext context = FuncoesContext::FromSettings(settings);  // once
//   factories.tfuncoes = [context] { return std::make_shared<Tfuncoes>(context); };
//
// Each operation may run on any number of threads at once, each on its own
// object; MontaPedidos runs one at a time on each database, across every
// process that serves it (see there).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/settings.h"
#include "contract/funcoes_intf.h"
#include "data/sql_connection.h"

namespace pedidos {

class SqlQuery;

// What an order function needs from the deployment: where the database is and
// the cipher key shared with the clients.
struct FuncoesContext {
  ConnectionSettings connection;
  // ChaveCriptografia as 16-bit character codes.
  std::u16string cipher_key;
  // For tests: called inside the transaction of a new order, between its
  // insert and its first item's, so that a test can fail or cut off the
  // assembly there.
  std::function<void()> between_order_and_item;

  // The context of the deployment settings. Fails with ESettingsError naming
  // ChaveCriptografia when the key is not valid UTF-8, is empty or holds a
  // character of code 256 or more; meant to be called once, at start-up.
  [[nodiscard]] static FuncoesContext FromSettings(const Settings& settings);
};

class Tfuncoes final : public Ifuncoes {
 public:
  // The outcome messages, single-byte Windows-1252 text.
  static constexpr std::string_view kPedidoAtualizado = "Pedido atualizado com sucesso!";
  static constexpr std::string_view kProblemasAtualizacaoPedido =
      "Problemas com a atualiza\xE7\xE3o do Pedido!";
  static constexpr std::string_view kPedidosEncaminhados =
      "Pedidos encaminhados aos fornecedores com sucesso!";
  static constexpr std::string_view kProblemasMontagem = "Problemas na montagem dos pedidos!";

  // The bound on one IdentificaFornecedor, whatever the database holds: it
  // reads at most kMaxSupplierCandidates rows with the user name (the first
  // ones the database returns) and runs at most kMaxPasswordDerivations PBKDF2
  // derivations over them, each of at most kMaxPasswordHashIterations
  // (data/password_hash.h), so one login costs at most
  // kMaxPasswordDerivations * kMaxPasswordHashIterations iterations. Rows past
  // the first kMaxSupplierCandidates, and hashed rows once the derivations are
  // spent, are not verified and cannot identify. Clear-text passwords and NULL
  // ones cost no derivation. Two derivations let both suppliers of a user name
  // held twice still identify; `pedidos-admin check` reports such names.
  static constexpr int kMaxSupplierCandidates = 4;
  static constexpr int kMaxPasswordDerivations = 2;

  // Keeps a copy of `context`; opens nothing. The key is not checked here
  // (FuncoesContext::FromSettings does): with an invalid key every deciphering
  // operation answers its failure result.
  explicit Tfuncoes(FuncoesContext context);

  // For every product whose current stock is at or below its minimum, makes
  // sure its supplier has an open order (status "A") holding an item for the
  // product, with the product's automatic purchase quantity: nothing is
  // written when some open order of the supplier has one already; an item is
  // added to the first open order the database returns; and a supplier
  // without an open order gets one dated today, inserted in one transaction
  // with its first item, so that no open order is ever left without items.
  //
  // Answers kPedidosEncaminhados when the scan of due products ran to its
  // end and every order and item it found missing was written; else
  // kProblemasMontagem, and whatever it could write stays written: a failed
  // insert, and a failed lookup of the supplier's open order or of the
  // product's presence in one (which counts neither as "none" nor as
  // "present": that product is left for the next call), fail the answer
  // while the other products are still ordered. A due product without an
  // automatic purchase quantity (NULL) can never be ordered by its own data:
  // it is named in the error log, no order is opened for it, and it does not
  // fail the answer.
  //
  // Assemblies on one database run one at a time, whichever processes run
  // them: each holds the database's assembly lock (AssemblyLock) from before
  // its scan to its end, so each sees what the one before it committed. A
  // call waits for the lock at most the connection's bound on database work
  // (ConnectionSettings::answer_timeout), first behind the other assemblies
  // of its process, then in the database, and answers kProblemasMontagem
  // when either wait runs out, as it does when the lock row is missing. An
  // assembly starts no new due product once its hold of the lock is close to
  // that bound (AssemblyLock::HasTimeLeft) and then answers kProblemasMontagem
  // too: the products it did not reach stay due for the next call.
  std::string MontaPedidos() override;

  // Operacao exactly "+" adds the deciphered Qntde to the product's current
  // stock, exactly "-" subtracts it, inside the statement (never from a value
  // read before). Any other Operacao answers false without touching the
  // database. True once the update changed the product's row, or found no
  // product with that code; false on any failure (unreachable database,
  // malformed argument, a value that does not convert to an integer, an
  // update that kept changing no row of a product that exists:
  // RunStockUpdate). True never stands for an update that did not count.
  bool AtualizarEstoqueProduto(const std::string& codigo_produto, const std::string& qntde,
                               const std::string& operacao) override;

  // Sets the status of the order (both arguments enciphered). Answers
  // kPedidoAtualizado once the update ran, even when no order has that code,
  // and kProblemasAtualizacaoPedido on any failure (a status of more than one
  // character included). A status holding a control character other than tab,
  // line feed and carriage return (a byte below 0x20) is refused the same way
  // before anything is written: XML data packets cannot carry it, so one such
  // row would break every XML read of the orders.
  std::string AlterarStatusPedido(const std::string& codigo_pedido,
                                  const std::string& status) override;

  // Looks the supplier up by user name and password (both enciphered). codigo
  // and nome are emptied first; when a supplier matches, they get its code as
  // decimal text and its name (empty when it has none) and the answer is true:
  // the first candidate whose stored password verifies counts. False when none
  // matches and on any failure. Bounded as kMaxSupplierCandidates and
  // kMaxPasswordDerivations say; a call that answers false without having
  // derived anything spends one derivation of the service's cost, so that an
  // unknown user, a NULL or clear-text password and a hash that cannot verify
  // answer in the time of a wrong password against a hash.
  bool IdentificaFornecedor(const std::string& usuario, const std::string& senha,
                            std::string& codigo, std::string& nome) override;

 private:
  // The open-order code of the supplier: the decimal PED_CODIGO of the first
  // open order the database returns, else "0"; nullopt when the lookup
  // failed.
  [[nodiscard]] std::optional<std::string> PedidoAbertoFornecedor(const std::string& fornecedor);
  // Inserts an open order dated today for the supplier and its first item
  // (the product with the quantity), in one transaction: either both are
  // committed (true) or neither is (false, the failure logged).
  [[nodiscard]] bool GeraPedido(const std::string& fornecedor, const std::string& produto,
                                const std::string& quantidade);
  // Whether some open order of the supplier has an item for the product;
  // nullopt when the check failed.
  [[nodiscard]] std::optional<bool> ProdutoEmPedidoAberto(const std::string& fornecedor,
                                                          const std::string& produto);
  // Inserts the item; false when that failed (the failure logged).
  [[nodiscard]] bool InsereItemPedido(const std::string& pedido, const std::string& produto,
                                      const std::string& quantidade);

  // The enciphered argument's plain bytes; throws EConvertError when it is
  // malformed.
  [[nodiscard]] std::string Decifra(const std::string& enciphered) const;

  // Fixed after construction.
  const FuncoesContext context_;
};

}  // namespace pedidos
