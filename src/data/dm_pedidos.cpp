/*
 * Sets up one database connection, five queries and a provider for each query, and answers the
 * SAS_ calls of data clients by passing them to the provider they name. The constructor gives the
 * queries their statements, parameters and fields and sets the providers' rules, which have to be
 * in place before a provider is used. Each SAS_ call takes the module's lock, makes sure that Load
 * has opened the connection and the queries, finds the provider by name and runs the operation
 * while still holding the lock. Load runs either in the constructor or in the first such call.
 */
#include "data/dm_pedidos.h"

#include <algorithm>
#include <initializer_list>

#include "common/ansi_text.h"
#include "data/db_error.h"
#include "data/password_hash.h"

namespace pedidos {
namespace {

// Ends every line with CR LF, the last one included, so each statement text also ends with a line
// break.
std::string JoinLines(std::initializer_list<const char*> lines) {
  std::string text;
  for (const char* line : lines) {
    text += line;
    text += "\r\n";
  }
  return text;
}

FieldDef Integer(const char* name, bool required = false) {
  return FieldDef{name, FieldType::kInteger, 0, 0, required};
}
FieldDef Text(const char* name, std::int32_t size) {
  return FieldDef{name, FieldType::kString, size, 0, false};
}

// The parameter names must match the statement's placeholders without the colon, as PDESCRICAO
// does for :PDESCRICAO. Fields are added in the order given, which in each call below is the order
// of the statement's SELECT list; keep the two in step when a column is added.
void Configure(SqlQuery& query, const std::string& sql,
               std::initializer_list<std::pair<const char*, FieldType>> params,
               std::initializer_list<FieldDef> fields) {
  query.SetSql(sql);
  for (const auto& [name, type] : params) {
    SqlParam& param = query.ParamByName(name);
    param.data_type = type;
    param.param_type = ParamType::kInput;
  }
  for (const FieldDef& field : fields) query.AddField(field);
}

}  // namespace

// The text is built at the first call and kept until the program ends, so the returned reference
// stays valid. The filter is a LIKE pattern: "%" matches every product that has a description,
// while a NULL parameter matches none.
const std::string& TDMPedidos::ProdutosSql() {
  static const std::string sql = JoinLines({
      "SELECT",
      "  PRODUTOS.PRO_CODIGO, PRODUTOS.FOR_CODIGO, PRODUTOS.PRO_DESCRICAO,",
      "  PRODUTOS.PRO_VALOR, PRODUTOS.PRO_ESTOQUEATUAL, PRODUTOS.PRO_ESTOQUEMINIMO,",
      "  PRODUTOS.PRO_QNTDECOMPRAAUTO",
      "FROM",
      "  PRODUTOS",
      "WHERE",
      "  (PRODUTOS.PRO_DESCRICAO LIKE :PDESCRICAO)",
      "ORDER BY",
      "  PRODUTOS.PRO_DESCRICAO",
  });
  return sql;
}

// FOR_SENHA has to stay in the SELECT list for clients to be able to write it; the constructor's
// rules for that field keep its stored value out of the packets.
const std::string& TDMPedidos::FornecedoresSql() {
  static const std::string sql = JoinLines({
      "SELECT",
      "  FORNECEDORES.FOR_CODIGO, FORNECEDORES.FOR_DESCRICAO,",
      "  FORNECEDORES.FOR_PESSOACONTATO, FORNECEDORES.FOR_TELEFONE,",
      "  FORNECEDORES.FOR_CELULAR, FORNECEDORES.FOR_USUARIO, FORNECEDORES.FOR_SENHA",
      "FROM",
      "  FORNECEDORES",
      "WHERE",
      "  (FORNECEDORES.FOR_DESCRICAO LIKE :PFOR_DESCRICAO)",
      "ORDER BY",
      "  FORNECEDORES.FOR_DESCRICAO",
  });
  return sql;
}

// Has neither a parameter nor a WHERE clause, so it yields the orders of all suppliers, in date
// order.
const std::string& TDMPedidos::PedidosSql() {
  static const std::string sql = JoinLines({
      "SELECT",
      "  PEDIDOS.PED_CODIGO, PEDIDOS.FOR_CODIGO, PEDIDOS.PED_DATA, PEDIDOS.PED_STATUS",
      "FROM",
      "  PEDIDOS",
      "ORDER BY",
      "  PEDIDOS.PED_DATA",
  });
  return sql;
}

// ITENS_PEDIDO must stay the first table after FROM, because the provider writes a client's
// changes to that table. The inner join leaves out an item whose product does not exist.
const std::string& TDMPedidos::ItensPedidoSql() {
  static const std::string sql = JoinLines({
      "SELECT",
      "  ITENS_PEDIDO.PED_CODIGO, ITENS_PEDIDO.PRO_CODIGO,",
      "  ITENS_PEDIDO.ITP_QNTDE, PRODUTOS.PRO_DESCRICAO",
      "FROM",
      "  ITENS_PEDIDO",
      "  INNER JOIN PRODUTOS ON",
      "  (ITENS_PEDIDO.PRO_CODIGO = PRODUTOS.PRO_CODIGO)",
      "WHERE",
      "  (ITENS_PEDIDO.PED_CODIGO = :PPED_CODIGO)",
      "ORDER BY",
      "  PRODUTOS.PRO_DESCRICAO ",
  });
  return sql;
}

// Yields only the orders of one supplier whose status is 'A'; an order given another status is
// gone from the result at the next execution. The columns are those of PedidosSql, so both queries
// share their field definitions.
const std::string& TDMPedidos::PedidosPorFornecedorSql() {
  static const std::string sql = JoinLines({
      "SELECT",
      "  PEDIDOS.PED_CODIGO, PEDIDOS.FOR_CODIGO, PEDIDOS.PED_DATA, PEDIDOS.PED_STATUS",
      "FROM",
      "  PEDIDOS",
      "WHERE",
      "  (PEDIDOS.FOR_CODIGO = :PFOR_CODIGO) AND (PEDIDOS.PED_STATUS = 'A')",
      "ORDER BY",
      "  PEDIDOS.PED_DATA",
  });
  return sql;
}

ProviderLimits ProviderLimits::FromSettings(const Settings& settings) {
  ProviderLimits limits;
  limits.max_packet_size = MaxPacketSizeOf(settings);
  return limits;
}

// Each provider enters itself in providers_ when it is built and takes itself out when destroyed,
// and it keeps a reference to its query. The class must therefore declare providers_ and the
// queries before the providers, since members are built in declaration order and destroyed in
// reverse.
TDMPedidos::TDMPedidos(const ConnectionSettings& settings, const ProviderLimits& limits,
                       ModuleLoading loading)
    : loading_(loading),
      sql_conexao_("sqlConexao", settings),
      sql_produtos_("sqlProdutos", sql_conexao_),
      sql_fornecedores_("sqlFornecedores", sql_conexao_),
      sql_pedidos_("sqlPedidos", sql_conexao_),
      sql_itens_pedido_("sqlItens_Pedido", sql_conexao_),
      sql_pedidos_por_fornecedor_("sqlPedidosPorFornecedor", sql_conexao_),
      dsp_produtos_("dspProdutos", sql_produtos_, providers_),
      dsp_fornecedores_("dspFornecedores", sql_fornecedores_, providers_),
      dsp_pedidos_("dspPedidos", sql_pedidos_, providers_),
      dsp_itens_pedido_("dspItens_Pedido", sql_itens_pedido_, providers_),
      dsp_pedidos_por_fornecedor_("dspPedidosPorFornecedor", sql_pedidos_por_fornecedor_,
                                  providers_) {
  const FieldDef status_field{"PED_STATUS", FieldType::kFixedChar, 1, 0, false};
  const FieldDef date_field{"PED_DATA", FieldType::kDate, 0, 0, false};
  Configure(sql_produtos_, ProdutosSql(), {{"PDESCRICAO", FieldType::kString}},
            {Integer("PRO_CODIGO", true), Integer("FOR_CODIGO", true), Text("PRO_DESCRICAO", 100),
             FieldDef{"PRO_VALOR", FieldType::kFMTBcd, 2, 15, false}, Integer("PRO_ESTOQUEATUAL"),
             Integer("PRO_ESTOQUEMINIMO"), Integer("PRO_QNTDECOMPRAAUTO")});
  Configure(sql_fornecedores_, FornecedoresSql(), {{"PFOR_DESCRICAO", FieldType::kString}},
            {Integer("FOR_CODIGO", true), Text("FOR_DESCRICAO", 100),
             Text("FOR_PESSOACONTATO", 100), Text("FOR_TELEFONE", 20), Text("FOR_CELULAR", 20),
             Text("FOR_USUARIO", 50), Text("FOR_SENHA", 50)});
  Configure(sql_pedidos_, PedidosSql(), {},
            {Integer("PED_CODIGO", true), Integer("FOR_CODIGO", true), date_field, status_field});
  Configure(sql_itens_pedido_, ItensPedidoSql(), {{"PPED_CODIGO", FieldType::kInteger}},
            {Integer("PED_CODIGO", true), Integer("PRO_CODIGO", true), Integer("ITP_QNTDE"),
             Text("PRO_DESCRICAO", 100)});
  Configure(sql_pedidos_por_fornecedor_, PedidosPorFornecedorSql(),
            {{"PFOR_CODIGO", FieldType::kInteger}},
            {Integer("PED_CODIGO", true), Integer("FOR_CODIGO", true), date_field, status_field});

  for (TDataSetProvider* provider : providers_) provider->SetMaxPacketSize(limits.max_packet_size);

  // PRO_DESCRICAO comes from the joined PRODUTOS: it is no column of
  // ITENS_PEDIDO, so it takes part in no statement that writes the items.
  dsp_itens_pedido_.SetFieldOrigin("PRO_DESCRICAO", "PRODUTOS", "PRO_DESCRICAO");
  // Without the update and WHERE bits the field is neither written nor compared. The flags a delta
  // claims are masked with this value, so a client's 3 becomes 0 as well.
  dsp_itens_pedido_.SetFieldProviderFlags("PRO_DESCRICAO", 0);

  // Supplier passwords never reach a data client: every packet and refresh
  // carries FOR_SENHA as NULL. Clients may still write it (a new password is
  // stored as its hash); it takes part in no WHERE clause, so the other
  // changes of a supplier still find its row.
  dsp_fornecedores_.SetFieldProviderFlags("FOR_SENHA", kProviderFlagUpdate);
  dsp_fornecedores_.SetWriteOnlyColumn(
      "FOR_SENHA", [](std::string_view password) { return HashPassword(password); });
  // A supplier identifies itself by its user name: two suppliers with one
  // name would make the identification ambiguous.
  dsp_fornecedores_.SetUniqueColumn("FOR_USUARIO", "Another supplier already has the user name");

  // In this mode the constructor does not touch the database: a connection that cannot be opened
  // makes the first SAS_ call fail instead of the construction.
  if (loading_ == ModuleLoading::kAtFirstUse) {
    for (TDataSetProvider* provider : providers_) provider->dataset().set_defers_execution(true);
    return;
  }
  // Members already built are destroyed by the language if this throws.
  Load();
}

TDMPedidos::~TDMPedidos() = default;

// Takes the lock again although the SAS_ methods already hold it, which works because the mutex is
// recursive. After the first success it returns at once.
void TDMPedidos::Load() {
  const RecursiveMutexLock guard(lock_);
  if (loaded_) return;
  // The connection first, then each query in creation order.
  try {
    sql_conexao_.Open();
    sql_produtos_.Open();
    sql_fornecedores_.Open();
    sql_pedidos_.Open();
    sql_itens_pedido_.Open();
    sql_pedidos_por_fornecedor_.Open();
  } catch (...) {
    // loaded_ is still false here, so the next SAS_ call starts over from the connection instead
    // of working with a half-opened module.
    sql_conexao_.Close();
    throw;
  }
  loaded_ = true;
}

// The name must match exactly, case included: "dspprodutos" does not find dspProdutos. An unknown
// name ends in an exception, so callers use the result without a check.
TDataSetProvider& TDMPedidos::FindProvider(const WideString& provider_name) {
  for (TDataSetProvider* provider : providers_) {
    if (provider->exported() &&
        AnsiCodePage::Windows1252().ToUtf16(provider->name()) == provider_name) {
      return *provider;
    }
  }
  throw EDatabaseError("Provider not exported: " + Utf16ToUtf8(provider_name));
}

// The lock is held until the provider is done, because a provider serves one thread at a time.
// Load comes before the lookup, so a database failure is reported ahead of an unknown provider
// name.
OleVariant TDMPedidos::SAS_ApplyUpdates(const WideString& provider_name, const OleVariant& delta,
                                        std::int32_t max_errors, std::int32_t& error_count,
                                        OleVariant& /*owner_data*/) {
  const RecursiveMutexLock guard(lock_);
  Load();
  return FindProvider(provider_name).ApplyUpdates(delta, max_errors, error_count);
}

// params works both ways: it brings in the values for the query and is overwritten with the
// parameters handed back.
OleVariant TDMPedidos::SAS_GetRecords(const WideString& provider_name, std::int32_t count,
                                      std::int32_t& recs_out, std::int32_t options,
                                      const WideString& command_text, OleVariant& params,
                                      OleVariant& /*owner_data*/) {
  const RecursiveMutexLock guard(lock_);
  Load();
  return FindProvider(provider_name).GetRecords(count, recs_out, options, command_text, params);
}

OleVariant TDMPedidos::SAS_DataRequest(const WideString& provider_name,
                                       const OleVariant& /*data*/) {
  const RecursiveMutexLock guard(lock_);
  Load();
  // The lookup is made only for its exception: a known provider gets Null, an unknown one the
  // usual error.
  static_cast<void>(FindProvider(provider_name));
  return OleVariant::Null();
}

// The names themselves need no database, but Load runs first, so the list cannot be had while the
// connection fails to open.
TWideStringDynArray TDMPedidos::SAS_GetProviderNames() {
  const RecursiveMutexLock guard(lock_);
  Load();
  std::vector<std::string> names;
  for (const TDataSetProvider* provider : providers_) {
    if (provider->exported()) names.push_back(provider->name());
  }
  const auto lower = [](std::string text) {
    for (char& c : text) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
  };
  // Sorts without regard to ASCII case, which puts dspFornecedores first and dspProdutos last;
  // names that compare equal would keep their creation order.
  std::stable_sort(names.begin(), names.end(),
                   [&](const std::string& a, const std::string& b) { return lower(a) < lower(b); });
  TWideStringDynArray result;
  for (const std::string& name : names) result.push_back(AnsiCodePage::Windows1252().ToUtf16(name));
  return result;
}

// Gives Null for a query without parameters, such as the one behind dspPedidos.
OleVariant TDMPedidos::SAS_GetParams(const WideString& provider_name, OleVariant& /*owner_data*/) {
  const RecursiveMutexLock guard(lock_);
  Load();
  return FindProvider(provider_name).GetParams();
}

// Only a request_type with the refresh bit (1) reads the records again: 3 does, while 2 returns
// the row as it came.
OleVariant TDMPedidos::SAS_RowRequest(const WideString& provider_name, const OleVariant& row,
                                      std::int32_t request_type, OleVariant& /*owner_data*/) {
  const RecursiveMutexLock guard(lock_);
  Load();
  return FindProvider(provider_name).RowRequest(row, request_type);
}

// params is replaced by the statement's output parameters, or by Null when there are none, so a
// caller that still needs its input values must keep a copy.
void TDMPedidos::SAS_Execute(const WideString& provider_name, const WideString& command_text,
                             OleVariant& params, OleVariant& /*owner_data*/) {
  const RecursiveMutexLock guard(lock_);
  Load();
  FindProvider(provider_name).Execute(command_text, params);
}

}  // namespace pedidos
