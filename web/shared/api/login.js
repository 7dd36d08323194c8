// The API browser's login survives a reload: swagger-ui keeps what its Authorize dialog holds in
// the browser's local storage (persistAuthorization). The password grant would keep the password
// typed there too, in the clear; this plugin drops it (and a client secret) before the login is
// stored, so that only the user name and the token stay, until Logout or the token's end.
window.RuroveLogin = function () {
  return {
    statePlugins: {
      auth: {
        wrapActions: {
          authorizeOauth2: (original) => (payload) => {
            const auth = Object.assign({}, payload.auth);
            delete auth.password;
            delete auth.clientSecret;
            return original(Object.assign({}, payload, { auth }));
          },
        },
      },
    },
  };
};
