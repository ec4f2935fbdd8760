// Code generation: a user's request, a sample of the data and a fixed system
// prompt go to the assistant's language model; the answer is cleaned and
// wrapped as the function ai_assistant_code(df) or as SQL with the request as
// comment lines. The token used is returned for the caller's next request.
#include "native/llm_tools/llm_tools.h"

namespace kvt::llm_tools {

namespace {

const char *const kPandasPrompt =
    "Generate one line Pandas code that filters or updates existing dataframe named df. \n"
    "NO df loading code. \n"
    "Can use numpy. \n"
    "Only use ' to define strings. \n"
    "ONLY use columns in sample dataset or public info. \n"
    "MUST start code with df = \n"
    "Your response text MUST be python code ready to execute AS-IS. \n"
    "MUST comment out any text which is not code with '#' \n"
    "Ideally, the same code could also run as-is run on pandas-on-Spark df. \n"
    "DO NOT be chatty. User only needs python code. ";

const char *const kSqlPrompt =
    "Directly generate a SQL SELECT statement for 'my_table'. Start your SQL immediately without any headers or "
    "markdown-like formatting. The SQL must be plain text, ready to execute directly in a SQL engine. Avoid any "
    "prefixes or decorative text. Include only the necessary SQL syntax, without ending with a semicolon. Ensure "
    "that no additional text, comments, or characters precede or follow the SQL code itself. Ideally, generate a "
    "SQL that not only runs on Databases, but also on both DuckDB and Spark SQL. Your SQL cannot finish with ; ";

// The fallbacks of the chat clients when the model gave no content.
const char *const kOpenAINoContent = "Could not locate content in GPT response. Please try again later";
const char *const kLangChainNoContent = "?";

nb::object helper() { return LT_GLOBAL("AIAssistantHelper"); }

nb::object message(nb::handle role, nb::handle content) {
    nb::dict m;
    m[KIT_NAME("role")] = role;
    m[KIT_NAME("content")] = content;
    return m;
}

// The non-blank lines of `text`, each stripped, each between `prefix` and a line feed.
nb::object line_block(nb::handle text, nb::handle prefix) {
    nb::list parts;
    for (nb::handle piece : text.attr("split")(KIT_NAME("\n"))) {
        nb::object line = piece.attr("strip")();
        if (!kit::truthy(line)) continue;
        parts.append(prefix);
        parts.append(line);
        parts.append(KIT_NAME("\n"));
    }
    return nb::str("").attr("join")(parts);
}

void check_df(nb::handle df) {
    if (df.is_none()) return;
    nb::object frame = kit::import("pandas").attr("DataFrame");
    if (!kit::is_instance(df, frame)) kit::raise_type("df", "DataFrame", df, true);
}

nb::object generate_sample_data(nb::handle df, nb::handle add_columns, nb::handle add_sample_rows) {
    check_df(df);
    if (df.is_none()) kit::raise_type("df", "DataFrame", df);
    if (!kit::truthy(add_columns)) return nb::none();
    if (kit::truthy(add_sample_rows)) return df.attr("head")(2).attr("to_csv")("index"_a = false);
    nb::list names;
    for (nb::handle column : df.attr("columns")) names.append(kit::str(column));
    return nb::str(", ").attr("join")(names);
}

nb::object generate_messages(nb::handle user_query, nb::handle code_language, nb::handle sample_data) {
    kit::require_str(user_query, "user_query");
    kit::require_str(code_language, "code_language");
    kit::require_str(sample_data, "sample_data", true);
    nb::list messages;
    bool sql = kit::equals(code_language, KIT_NAME("sql"));
    messages.append(message(KIT_NAME("system"), nb::str(sql ? kSqlPrompt : kPandasPrompt)));
    if (!sample_data.is_none() && kit::truthy(sample_data))
        messages.append(message(KIT_NAME("system"), kit::concat({KIT_NAME("Sample Dataset:\n\n"), sample_data})));
    messages.append(message(KIT_NAME("user"), user_query));
    return messages;
}

nb::object get_ai_assistant_final_func(nb::handle prompt, nb::handle code) {
    kit::require_str(prompt, "prompt");
    kit::require_str(code, "code");
    nb::handle indent = KIT_NAME("    ");
    return kit::concat({KIT_NAME("def ai_assistant_code(df):\n    # Prompt:\n"), line_block(prompt, KIT_NAME("    # ")),
                        KIT_NAME("\n"), line_block(code, indent), KIT_NAME("\n    return df\n")});
}

nb::object prepare_python(nb::handle prompt, nb::handle code) {
    kit::require_str(prompt, "ai_assistant_prompt");
    kit::require_str(code, "code");
    nb::object h = helper();
    nb::object cleaned = h.attr("_basic_ai_assistant_clean")(code, "is_sql"_a = false);
    return h.attr("_get_ai_assistant_final_func")(prompt, cleaned);
}

// The placeholder as a whole identifier: my_table_2 or the_my_table stay.
nb::object placeholder_pattern() {
    static PyObject *compiled = [] {
        return LT_GLOBAL("re").attr("compile")("(?<![A-Za-z0-9_])my_table(?![A-Za-z0-9_])").release().ptr();
    }();
    return nb::borrow(compiled);
}

nb::object prepare_sql(nb::handle prompt, nb::handle code_arg, nb::handle sql_table_name) {
    kit::require_str(prompt, "ai_assistant_prompt");
    kit::require_str(code_arg, "code");
    kit::require_str(sql_table_name, "sql_table_name", true);
    nb::object code = helper().attr("_basic_ai_assistant_clean")(code_arg, "is_sql"_a = true);
    nb::object pattern = placeholder_pattern();
    if (non_empty_str(sql_table_name) && !pattern.attr("search")(code).is_none()) {
        // A double quote inside the name is doubled, so the name stays one quoted identifier.
        nb::object quoted = kit::concat(
            {KIT_NAME("\""), sql_table_name.attr("replace")(KIT_NAME("\""), KIT_NAME("\"\"")), KIT_NAME("\"")});
        nb::object literal = quoted.attr("replace")(KIT_NAME("\\"), KIT_NAME("\\\\"));
        code = pattern.attr("sub")(literal, code);
    } else {
        log("AIAssistantHelper", "warning",
            kit::concat_str({KIT_NAME("SQL might not run. Please replace table name with \""), sql_table_name,
                             KIT_NAME("\" and try again")}));
    }
    return kit::concat({code, KIT_NAME("\n\n-- Prompt:\n"), line_block(prompt, KIT_NAME("-- "))});
}

// "temperature" and "max_tokens": the value's text form read as a number.
nb::object read_number(nb::handle config, const char *key, PyObject *(*convert)(PyObject *), nb::handle fallback) {
    nb::object value = nb::borrow<nb::dict>(config).attr("get")(nb::handle(kit::intern(key)));
    if (value.is_none()) return nb::borrow(fallback);
    PyObject *n = convert(kit::str(value).ptr());
    if (!n) throw nb::python_error();
    return nb::steal(n);
}
PyObject *text_to_float(PyObject *text) { return PyFloat_FromString(text); }
PyObject *text_to_int(PyObject *text) { return PyLong_FromUnicodeObject(text, 10); }

nb::object generate_code(nb::handle config_arg, nb::handle user_query, nb::handle assistant_model,
                         nb::handle console_client, nb::handle code_language, nb::handle sql_table_name,
                         nb::handle sample_data_arg, nb::handle df, nb::handle api_token_arg) {
    kit::require_dict(config_arg, "assistant_config");
    kit::require_str(user_query, "user_query");
    kit::require_str(assistant_model, "assistant_model", true);
    kit::require_str(code_language, "code_language");
    kit::require_str(sql_table_name, "sql_table_name", true);
    kit::require_str(sample_data_arg, "sample_data", true);
    check_df(df);
    kit::require_str(api_token_arg, "api_token", true);
    nb::dict config = nb::borrow<nb::dict>(config_arg);
    nb::object h = helper();

    nb::object api_url = h.attr("get_api_endpoint")("assistant_config"_a = config, "console_client"_a = console_client);

    nb::object api_token = nb::borrow(api_token_arg);
    bool new_token = !non_empty_str(api_token);
    if (!new_token) {
        if (kit::truthy(config.attr("get")(KIT_NAME("custom_api")))) {
            // Only the configuration's own token may go to an external host; a
            // token of an earlier platform call is resolved again.
            new_token = !kit::equals(api_token, config.attr("get")(KIT_NAME("custom_token")));
        } else {
            try {
                nb::object info = LT_GLOBAL("JWTInfo")("token"_a = api_token);
                new_token = kit::truthy(info.attr("expired"));
            } catch (...) {
                nb::object error = kit::ordinary_exception_in_flight();
                kit::log_with_trace(h.attr("logger"), "warning",
                                    kit::concat_str({KIT_NAME("Could not read JWT token info for I Assistant "
                                                              "endpoint: "),
                                                     api_url}),
                                    error);
            }
        }
    }
    if (new_token)
        api_token = h.attr("get_api_token")("assistant_config"_a = config, "console_client"_a = console_client);

    nb::object model = non_empty_str(assistant_model) ? nb::borrow(assistant_model)
                                                      : nb::object(config.attr("get")(KIT_NAME("model_name")));
    kit::require_str(model, "model_name", true);
    nb::object temperature = read_number(config, "temperature", text_to_float, nb::float_(0.5));
    nb::object max_tokens = read_number(config, "max_tokens", text_to_int, nb::int_(1000));
    nb::object interface = config.attr("get")(KIT_NAME("api_interface"));
    if (!kit::truthy(interface)) interface = nb::str("Auto");
    bool lang_chain = kit::equals(interface.attr("lower")(), KIT_NAME("langchain"));

    nb::object sample_data = nb::borrow(sample_data_arg);
    if (sample_data.is_none() || !kit::truthy(sample_data)) {
        kit::check(!df.is_none(), nb::str("If no sample_data is provided, a Pandas compatible df must be provided."));
        sample_data = h.attr("generate_sample_data")(df);
    }
    nb::object messages = h.attr("_generate_messages")("user_query"_a = user_query, "code_language"_a = code_language,
                                                       "sample_data"_a = sample_data);
    kit::check(non_empty_str(api_token), nb::str("API token is None"));

    nb::object timeout = h.attr("AI_ASSISTANT_API_TIMEOUT");
    nb::object answer;
    const char *no_content;
    if (lang_chain) {
        no_content = kLangChainNoContent;
        answer = LT_GLOBAL("LangChainHelper")
                     .attr("chat")("api_url"_a = api_url, "messages"_a = messages, "api_key"_a = api_token,
                                   "model"_a = model, "max_tokens"_a = max_tokens, "temperature"_a = temperature,
                                   "timeout_sec"_a = timeout);
    } else {
        no_content = kOpenAINoContent;
        nb::object custom_config = config.attr("get")(KIT_NAME("custom_config"));
        kit::require_dict(custom_config, "custom_config", true);
        nb::object org = nb::none();
        if (!custom_config.is_none() && kit::truthy(custom_config) &&
            nb::borrow<nb::dict>(custom_config).contains(KIT_NAME("OpenAI-Organization"))) {
            org = custom_config[KIT_NAME("OpenAI-Organization")];
            kit::require_str(org, "OpenAI-Organization", true);
        }
        if (!kit::truthy(model)) model = nb::str("gpt-4o");
        nb::object triple =
            LT_GLOBAL("OpenAIHelper")
                .attr("chat")("messages"_a = messages, "model"_a = model, "api_key"_a = api_token, "openai_org"_a = org,
                              "max_tokens"_a = max_tokens, "temperature"_a = temperature, "timeout_sec"_a = timeout,
                              "stream"_a = false, "api_url"_a = api_url);
        answer = triple[nb::int_(0)];
    }
    // A missing answer is a failed request, not code.
    if (answer.is_none() || kit::equals(answer, nb::str(no_content)))
        kit::raise(PyExc_ConnectionError,
                   "The AI assistant's language model returned no content. Please try again "
                   "later");
    kit::require_str(answer, "answer");
    nb::object code = h.attr("_clean_code")("code"_a = answer, "code_language"_a = code_language);
    if (kit::equals(code_language, KIT_NAME("python")))
        code = h.attr("_prepare_ai_assistant_python")("ai_assistant_prompt"_a = user_query, "code"_a = code);
    else if (kit::equals(code_language, KIT_NAME("sql")))
        code = h.attr("_prepare_ai_assistant_sql")("ai_assistant_prompt"_a = user_query, "code"_a = code,
                                                   "sql_table_name"_a = sql_table_name);
    return nb::make_tuple(code, api_token);
}

}  // namespace

void define_ai_assistant_helper(nb::module_ &m) {
    kit::ClassBuilder c(m, "AIAssistantHelper");
    c.attr("__doc__", nb::str("Data-frame code or SQL from a user's request, through one of the region's AI "
                              "assistants."));
    c.attr("logger", LT_GLOBAL("get_logger")(LT_GLOBAL("Log").attr("LLM_TOOLS")));
    // Seconds the chat clients and the model-list request wait for the assistant's API.
    c.attr("AI_ASSISTANT_API_TIMEOUT", nb::int_(60));
    auto none = nb::none();
    c.def_static("generate_code", &generate_code, "assistant_config"_a.none(), "user_query"_a.none(),
                 "assistant_model"_a.none() = none, "console_client"_a.none() = none,
                 "code_language"_a.none() = "python", "sql_table_name"_a.none() = none, "sample_data"_a.none() = none,
                 "df"_a.none() = none, "api_token"_a.none() = none,
                 "Generates code for a request through an AI assistant; returns (code, api_token).");
    c.def_static("generate_sample_data", &generate_sample_data, "df"_a.none(), "add_columns"_a.none() = true,
                 "add_sample_rows"_a.none() = true,
                 "A data frame's first two rows as CSV text, or its column names joined by ', '.");
    c.def_static("_generate_messages", &generate_messages, "user_query"_a.none(), "code_language"_a.none() = "python",
                 "sample_data"_a.none() = none);
    c.def_static("_prepare_ai_assistant_python", &prepare_python, "ai_assistant_prompt"_a.none(), "code"_a.none());
    c.def_static("_prepare_ai_assistant_sql", &prepare_sql, "ai_assistant_prompt"_a.none(), "code"_a.none(),
                 "sql_table_name"_a.none() = none);
    c.def_static("_get_ai_assistant_final_func", &get_ai_assistant_final_func, "prompt"_a.none(), "code"_a.none());
    add_endpoints(c);
    add_cleaning(c);
    c.types("generate_code", {{"assistant_config", "dict"},
                              {"user_query", "str"},
                              {"assistant_model", "str | None"},
                              {"console_client", "K8sConsoleClient | None"},
                              {"code_language", "str"},
                              {"sql_table_name", "str | None"},
                              {"sample_data", "str | None"},
                              {"api_token", "str | None"},
                              {"return", "tuple[str, str]"}});
    c.types("generate_sample_data", {{"add_columns", "bool"}, {"add_sample_rows", "bool"}, {"return", "str | None"}});
    c.types("_generate_messages", {{"user_query", "str"}, {"code_language", "str"}, {"sample_data", "str | None"}});
    c.types("_prepare_ai_assistant_python", {{"ai_assistant_prompt", "str"}, {"code", "str"}});
    c.types("_prepare_ai_assistant_sql",
            {{"ai_assistant_prompt", "str"}, {"code", "str"}, {"sql_table_name", "str | None"}});
    c.types("_get_ai_assistant_final_func", {{"prompt", "str"}, {"code", "str"}});
    c.types("get_api_endpoint", {{"assistant_config", "dict"},
                                 {"region", "Region | None"},
                                 {"console_client", "K8sConsoleClient | None"},
                                 {"endpoint", "str"},
                                 {"return", "str"}});
    c.types("get_api_token", {{"assistant_config", "dict"},
                              {"region", "Region | None"},
                              {"console_client", "K8sConsoleClient | None"},
                              {"token", "str | None"},
                              {"return", "str"}});
    c.types("get_models", {{"assistant_config", "dict"},
                           {"region", "Region | None"},
                           {"console_client", "K8sConsoleClient | None"},
                           {"token", "str | None"},
                           {"return", "list[str]"}});
    c.types("_remove_markdown_code_fences", {{"text", "str"}});
    c.types("_clean_code", {{"code", "str"}, {"code_language", "str"}});
    c.types("_basic_ai_assistant_clean", {{"code", "str"}, {"is_sql", "bool"}});
    c.finish();
}

}  // namespace kvt::llm_tools
