// The error step shared by every statement of the library; see sqlstatement.h.
#include "sqlstatement.h"

namespace dmsql {

int HandleError(SQLCA* ca, DBMgr::DMTransaction* transaction, const Util::SourceContext& where) {
    if (ca->sqlcode < 0) {
        char message[kErrorTextSize];
        message[0] = 0;
        sqlerror_message(ca, message, kErrorTextSize);
        if (DBMgr::DBManager::ErrorHandler(where, ca->sqlcode, message, 0) == DBMgr::kFatal &&
            transaction != nullptr) {
            transaction->OnFatalError();
        }
    }
    return ca->sqlcode;
}

}  // namespace dmsql
