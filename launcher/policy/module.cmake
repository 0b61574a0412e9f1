# The policy text named by VARNOLET_POLICY_FILE is compiled in as bytes behind
# builtin_policy_text(); nothing read at run time can replace it.
varn_embed_bytes(varn_policy builtin_policy_text policy/builtin_policy.hpp "${VARNOLET_POLICY_FILE}" policy/builtin_policy_text.cpp)
