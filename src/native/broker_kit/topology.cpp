// Topology: the RFC 1123 name check that Kubernetes asks of resource names,
// the declaration of a configuration's exchange, queue and binding on the
// broker (apply_topology), the rendering of the topology templates, and the
// export of the topology as manifests for the RabbitMQ topology operator with
// create and delete scripts and a read-me.
#include <cctype>
#include <cstdio>
#include <string>
#include <string_view>

#include "native/broker_kit/broker_kit.h"
#include "kit/extras.h"

namespace kvt::broker_kit {

namespace {

// ---------------------------------------------------------------- names

bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// Labels of lower-case letters, digits and '-', each beginning and ending
// with a letter or digit, joined by single dots; no length limit.
bool rfc1123(std::string_view s) {
    if (s.empty()) return false;
    size_t start = 0;
    for (;;) {
        size_t end = s.find('.', start);
        std::string_view label = s.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (label.empty() || !alnum(label.front()) || !alnum(label.back())) return false;
        for (char c : label)
            if (!alnum(c) && c != '-') return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

std::string_view utf8(nb::handle s) {
    Py_ssize_t n = 0;
    const char *p = PyUnicode_AsUTF8AndSize(s.ptr(), &n);
    if (!p) throw nb::python_error();
    return {p, (size_t)n};
}

nb::str to_str(const std::string &s) { return nb::str(s.data(), s.size()); }

bool validate(nb::handle name, nb::handle resource_type) {
    kit::require_str(name, "name");
    kit::require_str(resource_type, "resource_type");
    if (rfc1123(utf8(name))) return true;
    log("warning",
        kit::concat(
            {resource_type, nb::str(" name '"), name,
             nb::str("' is not RFC 1123-compliant.\n"
                     "If you plan to use the RabbitMQ topology operator to deploy resources, prefer RFC 1123 names:\n"
                     " - Lowercase alphanumerics, '-' or '.' only\n"
                     " - Must start and end with an alphanumeric character.\n")}));
    return false;
}

void check_name(nb::handle name, const char *resource_type) {
    helper().attr("validate_rfc1123_subdomain")("name"_a = name, "resource_type"_a = resource_type);
}

// ---------------------------------------------------------------- apply

bool known_kind(nb::handle kind) {
    for (const char *k : {"direct", "fanout", "topic", "headers"})
        if (kit::equals(kind, nb::str(k))) return true;
    return false;
}

kit::Coro apply_coro(nb::object config) {
    nb::object aio = aio_pika();
    nb::object exchange_name = nb::getattr(config, KIT_NAME("exchange"));
    nb::object kind = exchange_kind(config);
    // A mistyped kind would otherwise declare a durable direct exchange that
    // cannot be redeclared later without deleting it.
    if (!exchange_name.is_none() && !known_kind(kind))
        kit::raise(PyExc_ValueError, kit::concat_str({nb::str("Unsupported exchange_type '"),
                                                      nb::getattr(config, KIT_NAME("exchange_type")),
                                                      nb::str("'. Use direct, fanout, topic or headers.")}));
    nb::object opening = kit::coroutine(open_connection(config, "RabbitMQ connection failed while applying topology"),
                                        "MQHelper.apply_topology");
    nb::object connection = co_await kit::await(opening);
    nb::object error;
    try {
        nb::object opening = connection.attr("channel")();
        nb::object channel = co_await kit::await(opening);
        nb::object exchange;
        if (exchange_name.is_none()) {
            exchange = channel.attr("default_exchange");
        } else {
            log("info", kit::concat_str({nb::str("Applying Exchange '"), exchange_name, nb::str("'")}));
            check_name(exchange_name, "Exchange");
            nb::object type = aio.attr("ExchangeType").attr(nb::str(kind.attr("upper")()).c_str());
            nb::object declaring = channel.attr("declare_exchange")(exchange_name, "type"_a = type, "durable"_a = true,
                                                                    "auto_delete"_a = false);
            exchange = co_await kit::await(declaring);
        }
        nb::dict arguments;
        nb::object ttl = nb::getattr(config, KIT_NAME("queue_ttl"));
        if (!ttl.is_none()) {
            try {
                arguments["x-message-ttl"] = ttl;
            } catch (...) {
                log("error", kit::concat_str({nb::str("Invalid queue_ttl: "), kit::ordinary_exception_in_flight()}));
            }
        }
        nb::object dlx = nb::getattr(config, KIT_NAME("dead_letter_exchange"));
        if (kit::truthy(dlx)) {
            arguments["x-dead-letter-exchange"] = dlx;
            nb::object dlk = nb::getattr(config, KIT_NAME("dead_letter_routing_key"));
            if (kit::truthy(dlk)) arguments["x-dead-letter-routing-key"] = dlk;
        }
        nb::object queue_name = nb::getattr(config, KIT_NAME("queue"));
        if (!queue_name.is_none()) {
            log("info", kit::concat_str({nb::str("Applying Queue '"), queue_name, nb::str("'")}));
            check_name(queue_name, "Queue");
            nb::object declaring = channel.attr("declare_queue")(
                queue_name, "durable"_a = true, "arguments"_a = arguments.size() ? nb::object(arguments) : nb::none(),
                "auto_delete"_a = false);
            nb::object queue = co_await kit::await(declaring);
            if (!exchange_name.is_none()) {
                nb::object binding;
                if (kit::equals(kind, nb::str("headers"))) {
                    nb::object headers = nb::getattr(config, KIT_NAME("headers"));
                    nb::dict match;
                    if (kit::truthy(headers)) match.update(headers);
                    if (!match.contains("x-match")) match["x-match"] = "all";
                    binding = queue.attr("bind")(exchange, "arguments"_a = match);
                } else {
                    nb::object key = nb::getattr(config, KIT_NAME("routing_key"));
                    binding = queue.attr("bind")(exchange, "routing_key"_a = kit::truthy(key) ? key : nb::str(""));
                }
                co_await kit::await(binding);
            }
        }
        nb::object user = nb::getattr(config, KIT_NAME("user_name"));
        if (kit::truthy(user)) check_name(user, "User");
    } catch (...) {
        error = kit::exception_in_flight();
    }
    nb::object closing = connection.attr("close")();
    co_await kit::await(closing);
    if (error.is_valid()) kit::raise_exception(error);
    co_return nb::none();
}

// ---------------------------------------------------------------- render

nb::object render(nb::handle template_file_name, nb::handle config, nb::handle namespace_, nb::kwargs kwargs) {
    kit::require_str(template_file_name, "template_file_name");
    kit::require_str(namespace_, "namespace");
    nb::object Template = kit::import_extra("jinja2", "mq").attr("Template");
    nb::object source = MQ_GLOBAL("TemplateHelper").attr("get_template")(template_file_name);
    nb::object tpl = Template(source, "lstrip_blocks"_a = true, "trim_blocks"_a = true);
    nb::object rendered = tpl.attr("render")("config"_a = config, "namespace"_a = namespace_, **kwargs);
    kit::require_str(rendered, "rendered template");
    return rendered;
}

// ---------------------------------------------------------------- export

// `s` with each of `specials` escaped by a backslash and control characters
// written as \xHH, so that every script entry stays on its own line.
std::string escaped(std::string_view s, std::string_view specials) {
    std::string out;
    for (unsigned char c : s) {
        if (specials.find((char)c) != std::string_view::npos) {
            out += '\\';
            out += (char)c;
        } else if (c < 0x20 || c == 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            out += buf;
        } else {
            out += (char)c;
        }
    }
    return out;
}

// Text inside a double-quoted shell word (the echo lines).
std::string shell_text(std::string_view s) { return escaped(s, "$`\\\""); }

// A shell word for a file name: unchanged when it holds only safe
// characters, else single-quoted, or ANSI-C quoted ($'...') when it holds
// control characters (a line break must not end a commented-out command).
std::string shell_word(std::string_view s) {
    bool safe = !s.empty(), control = false;
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7f) control = true;
        if (!(std::isalnum(c) || std::string_view("@%+=:,./-_").find((char)c) != std::string_view::npos)) safe = false;
    }
    if (safe) return std::string(s);
    if (control) return "$'" + escaped(s, "\\'") + "'";
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\"'\"'") : std::string(1, c);
    return out + "'";
}

// A name becomes part of a file name in the output folder: it must not lead
// out of it or name the folder itself.
void refuse_path_name(nb::handle name, const char *what) {
    std::string_view s = utf8(name);
    if (s == "." || s == ".." || s.find('/') != std::string_view::npos || s.find('\0') != std::string_view::npos)
        kit::raise(PyExc_ValueError, kit::concat_str({nb::str(what), nb::str(" name "), nb::repr(name),
                                                      nb::str(" cannot be used in a file name.")}));
}

const char *const kReadMe =
    "The mq_* files in this directory are Kubernetes YAML definitions for RabbitMQ resources.\n"
    "\n"
    "Review these files carefully before applying them to your cluster, especially the delete script.\n"
    "\n"
    "Note: RabbitMQ does not support updating some resource types; to implement changes, you may need to delete the "
    "existing resources first.\n"
    "\n"
    "Certain MQ resources\u2014such as users, permissions, and virtual hosts\u2014are typically created once and "
    "reused.\n"
    "\n"
    "For more details, see:\n"
    "https://www.rabbitmq.com/kubernetes/operator/install-topology-operator\n"
    "https://www.rabbitmq.com/kubernetes/operator/using-topology-operator\n";

const char *const kWarnCaution = "# ****************** USE WITH CAUTION ******************\n";

void write_text(nb::handle path, nb::handle content, bool secret) {
    nb::object file;
    if (secret) {
        // The credentials never sit readable by others, not even for a moment.
        nb::object os = MQ_GLOBAL("os");
        nb::object flags = os.attr("O_WRONLY") | os.attr("O_CREAT") | os.attr("O_TRUNC");
        nb::object fd = os.attr("open")(path, flags, 0600);
        try {
            os.attr("fchmod")(fd, 0600);
            file = os.attr("fdopen")(fd, "wt");
        } catch (...) {
            os.attr("close")(fd);
            throw;
        }
    } else {
        file = kit::import_attr("builtins", "open")(path, "wt");
    }
    try {
        file.attr("write")(content);
    } catch (...) {
        file.attr("close")();
        throw;
    }
    file.attr("close")();
}

struct Exporter {
    nb::object config, folder, ns;
    std::string create, remove, del_prefix;
    bool invalid = false;

    void resource(const char *template_name, nb::handle file_name, nb::handle log_line, nb::handle name,
                  const char *resource_type, const std::string &what, nb::handle placeholder = nb::handle()) {
        nb::object rendered = placeholder.is_valid()
                                  ? helper().attr("_render_topology_template")("template_file_name"_a = template_name,
                                                                               "config"_a = config, "namespace"_a = ns,
                                                                               "password_placeholder"_a = placeholder)
                                  : helper().attr("_render_topology_template")("template_file_name"_a = template_name,
                                                                               "config"_a = config, "namespace"_a = ns);
        nb::object path = MQ_GLOBAL("os").attr("path").attr("join")(folder, file_name);
        log("info", kit::concat({log_line, nb::str(" -> "), file_name}));
        if (resource_type && !kit::truthy(helper().attr("validate_rfc1123_subdomain")(
                                 "name"_a = name, "resource_type"_a = resource_type)))
            invalid = true;
        std::string word = shell_word(utf8(file_name));
        create += "echo \"Creating " + what + "\"\nkubectl create -f " + word + "\n";
        if (placeholder.is_valid())
            create +=
                "echo \"* You can delete the secret importer after RabbitMQ user is created.\"\n"
                "echo \"* See " +
                shell_text(utf8(file_name)) + " for details.\"\n";
        create += "\n";
        remove += del_prefix + "echo \"Deleting " + what + "\"\n" + del_prefix + "kubectl delete -f " + word + "\n\n";
        write_text(path, rendered, placeholder.is_valid());
    }
};

nb::object export_topology(nb::handle config, nb::handle files_path, nb::handle namespace_, nb::handle create_user,
                           nb::handle save_user_credentials, nb::handle create_virtual_host, nb::handle create_scripts,
                           nb::handle comment_out_delete_commands) {
    kit::require_str(files_path, "files_path", true);
    kit::require_str(namespace_, "namespace", true);
    nb::object vhost = nb::getattr(config, KIT_NAME("vhost")), exchange = nb::getattr(config, KIT_NAME("exchange")),
               queue = nb::getattr(config, KIT_NAME("queue")), user = nb::getattr(config, KIT_NAME("user_name"));
    bool with_vhost = kit::truthy(create_virtual_host) && kit::truthy(vhost);
    // The default virtual host exists on every broker: it needs no manifest of
    // its own, and its name could not be part of a file name anyway.
    bool default_vhost = with_vhost && PyUnicode_Check(vhost.ptr()) && utf8(vhost) == "/";
    if (default_vhost) with_vhost = false;
    bool with_exchange = kit::truthy(exchange), with_queue = kit::truthy(queue);
    bool with_user = kit::truthy(create_user) && kit::truthy(user);
    if (with_vhost) refuse_path_name(vhost, "Virtual host");
    if (with_exchange) refuse_path_name(exchange, "Exchange");
    if (with_queue) refuse_path_name(queue, "Queue");
    if (with_user) refuse_path_name(user, "User");

    Exporter ex;
    ex.config = nb::borrow(config);
    if (files_path.is_none()) {
        ex.folder = MQ_GLOBAL("os").attr("getcwd")();
        log("info",
            kit::concat({nb::str("Output directory not specified. Using current working directory: "), ex.folder}));
    } else {
        ex.folder = nb::borrow(files_path);
    }
    if (namespace_.is_none()) {
        ex.ns = MQ_GLOBAL("base_runtime_glbl").attr("k8s_namespace");
        log("info", kit::concat_str({nb::str("Namespace not specified. Using default namespace: "), ex.ns}));
    } else {
        ex.ns = nb::borrow(namespace_);
    }
    std::string ns = shell_text(utf8(nb::str(ex.ns)));
    ex.create = "#!/bin/bash\n\necho \"Creating RabbitMQ resources in Kubernetes for namespace '" + ns + "'.\"\n\n";
    bool commented = kit::truthy(comment_out_delete_commands);
    ex.del_prefix = commented ? "# " : "";
    ex.remove = "#!/bin/bash\n\n";
    ex.remove += kWarnCaution;
    ex.remove += "# Running this script in production can cause data loss!\n";
    ex.remove += kWarnCaution;
    ex.remove += "\necho \"Deleting RabbitMQ resources in Kubernetes for namespace '" + ns + "'.\"\n\n";
    if (commented) ex.remove += "echo \"* Un-comment the delete statements before executing this script.\"\n\n";

    auto fname = [](const char *prefix, std::initializer_list<nb::handle> names, const char *joint = nullptr) {
        std::string s = prefix;
        bool first = true;
        for (nb::handle n : names) {
            if (!first) s += joint;
            s += utf8(n);
            first = false;
        }
        return to_str(s + ".yaml");
    };
    auto line = [](const char *head, nb::handle name, const char *tail = "'") {
        return kit::concat({nb::str(head), name, nb::str(tail)});
    };
    auto said = [](nb::handle name) { return shell_text(utf8(name)); };

    if (default_vhost)
        log("info", "Virtual host '/' is the broker's default virtual host and needs no manifest: not exporting it.");
    if (with_vhost)
        ex.resource("mq_vhost.j2.yaml", fname("mq_vh_", {vhost}), line("Exporting virtual host '", vhost), vhost,
                    "Virtual Host", "virtual host: " + said(vhost));
    if (with_exchange)
        ex.resource("mq_exchange.j2.yaml", fname("mq_exch_", {exchange}), line("Exporting exchange '", exchange),
                    exchange, "Exchange", "exchange: " + said(exchange));
    if (with_queue) {
        ex.resource("mq_queue.j2.yaml", fname("mq_queue_", {queue}), line("Exporting queue '", queue), queue, "Queue",
                    "queue: " + said(queue));
        if (with_exchange)
            ex.resource("mq_binding.j2.yaml", fname("mq_bind_", {exchange, queue}, "_to_"),
                        kit::concat({nb::str("Exporting binding from exchange '"), exchange, nb::str("' to queue '"),
                                     queue, nb::str("'")}),
                        nb::none(), nullptr, "binding: " + said(exchange) + " -> " + said(queue));
    }
    if (with_user) {
        nb::object password = nb::getattr(config, KIT_NAME("password"));
        nb::object placeholder = nb::str("# password: \"<add password here>\"");
        if (kit::truthy(save_user_credentials) && PyUnicode_Check(password.ptr()) && kit::truthy(password))
            placeholder = kit::concat({nb::str("password: "), kit::import_attr("json", "dumps")(password)});
        ex.resource("mq_user_secret_importer.j2.yaml", fname("mq_usr_sec_imp_", {user}),
                    line("Exporting secret importer for user '", user), user, nullptr,
                    "secret importer for user: " + said(user), placeholder);
        ex.resource("mq_user.j2.yaml", fname("mq_usr_", {user}), line("Exporting MQ user '", user), user, "User",
                    "MQ user: " + said(user));
        ex.resource("mq_user_permission.j2.yaml", fname("mq_usr_perm_", {user}),
                    line("Exporting MQ permissions for user '", user), user, nullptr,
                    "MQ permissions for user: " + said(user));
    }
    if (kit::truthy(create_scripts)) {
        nb::object join = MQ_GLOBAL("os").attr("path").attr("join");
        const std::pair<const char *, const char *> scripts[] = {{"create script", "mq__create.sh"},
                                                                 {"delete script", "mq__delete.sh"},
                                                                 {"read-me file", "mq__read_me.txt"}};
        const std::string *contents[] = {&ex.create, &ex.remove, nullptr};
        for (int i = 0; i < 3; ++i) {
            log("info", kit::concat({nb::str("Exporting "), nb::str(scripts[i].first), nb::str(" -> "),
                                     nb::str(scripts[i].second)}));
            write_text(join(ex.folder, scripts[i].second), contents[i] ? to_str(*contents[i]) : nb::str(kReadMe),
                       false);
        }
    }
    log("info", "Topology export completed. YAML and script files have been generated.");
    if (ex.invalid)
        log("warning",
            "Some generated resource names are not valid RFC 1123 subdomains. You must rename them before deployment.");
    return nb::none();
}

}  // namespace

nb::object op_validate_rfc1123_subdomain() {
    return annotated(
        nb::cpp_function(&validate, nb::name("validate_rfc1123_subdomain"), "name"_a.none(), "resource_type"_a.none()),
        "validate_rfc1123_subdomain", "MQHelper.validate_rfc1123_subdomain",
        {{"name", "str"}, {"resource_type", "str"}, {"return", "bool"}},
        "Whether the name is an RFC 1123 subdomain, as Kubernetes resource names must be; a name that is not draws a "
        "warning naming the resource type.");
}

nb::object op_apply_topology() {
    return annotated(
        nb::cpp_function(
            [](nb::handle config) { return kit::coroutine(apply_coro(nb::borrow(config)), "MQHelper.apply_topology"); },
            nb::name("apply_topology"), "config"_a.none()),
        "apply_topology", "MQHelper.apply_topology", {{"config", "MQConfig"}, {"return", "None"}},
        "Explicitly applies (declares) the exchange, queue and binding of the configuration on the broker, durable, "
        "and closes the connection afterwards (a coroutine). It assumes full configure privileges on the RabbitMQ "
        "cluster; without them, prefer mq.export_topology(...).");
}

nb::object op_render_topology_template() {
    return annotated(nb::cpp_function(&render, nb::name("_render_topology_template"), "template_file_name"_a.none(),
                                      "config"_a.none(), "namespace"_a.none(), "kwargs"_a),
                     "_render_topology_template", "MQHelper._render_topology_template",
                     {{"template_file_name", "str"}, {"config", "MQConfig"}, {"namespace", "str"}, {"return", "str"}},
                     "One topology template rendered with config, namespace and any further keyword variables.");
}

nb::object op_export_topology() {
    return annotated(nb::cpp_function(&export_topology, nb::name("export_topology"), "config"_a.none(),
                                      "files_path"_a.none() = nb::none(), "namespace"_a.none() = nb::none(),
                                      "create_user"_a.none() = true, "save_user_credentials"_a.none() = true,
                                      "create_virtual_host"_a.none() = true, "create_scripts"_a.none() = true,
                                      "comment_out_delete_commands"_a.none() = true),
                     "export_topology", "MQHelper.export_topology",
                     {{"config", "MQConfig"},
                      {"files_path", "str | None"},
                      {"namespace", "str | None"},
                      {"create_user", "bool"},
                      {"save_user_credentials", "bool"},
                      {"create_virtual_host", "bool"},
                      {"create_scripts", "bool"},
                      {"comment_out_delete_commands", "bool"},
                      {"return", "None"}},
                     "Writes the topology of the configuration as Kubernetes YAML for the RabbitMQ topology operator, "
                     "one manifest per resource, with create and delete scripts and a read-me, into files_path "
                     "(default: the current folder), for namespace (default: the runtime context's namespace).");
}

}  // namespace kvt::broker_kit
