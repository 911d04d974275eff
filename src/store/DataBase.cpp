#include "store/DataBase.h"

namespace kavreno {

TDataBaseModule::TDataBaseModule(TStoreOptions options)
    : FConnection(std::move(options)),
      LastModifiedSelect(FConnection, R"(SELECT modified FROM LastModified WHERE "table" = :TABLE_NAME;)") {}

TDataBaseModule::~TDataBaseModule() = default;

}  // namespace kavreno
