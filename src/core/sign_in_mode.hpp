#pragma once
// The three sign-in modes, fixed at start-up.
namespace keldmarch_mail {

enum class SignInMode {
    Production,  // single sign-on through the organization's mail server (page: "oauth")
    LabSignIn,   // password sign-in against the organization domain (page: "yes")
    FixedLab,    // one fixed lab mailbox, no sign-in at all (page: "no")
};

// The mode of a gateway: single sign-on wins over an organization domain.
[[nodiscard]] constexpr SignInMode sign_in_mode(bool holds_sign_on_flow, bool holds_org_domain) {
    if (holds_sign_on_flow) return SignInMode::Production;
    return holds_org_domain ? SignInMode::LabSignIn : SignInMode::FixedLab;
}

}  // namespace keldmarch_mail
