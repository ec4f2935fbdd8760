/*
 * Builds the extension module by registering the JWTInfo class and then the K8sTokenManager class.
 */
#include "native/grant_keeper/grant_keeper.h"

KIT_MODULE(grant_keeper, m) {
    m.doc() = "Access tokens: decoding JWTs and obtaining and caching tokens from credentials or a refresh token.";
    using namespace kvt::grant_keeper;
    kit::import("korvantacore.base_runtime");
    define_jwt_info(m);
    define_token_manager(m);
}
