"""The SQL example of the README, run on the tests' Trino coordinator (over
their PostgreSQL cluster, on loopback, with a certificate of the tests' own CA)."""
import docs_examples as docs


def test_the_readme_example_guards_and_runs(trino, ca_file, run_py):
    _, printed, _ = docs.examples()["sql-guard-and-run"]
    code = docs.example("sql-guard-and-run", HOST="127.0.0.1", PORT=trino.port, USER=trino.user,
                        PASSWORD=trino.password, VERIFY=ca_file)
    ran = run_py(code, env={"REQUESTS_CA_BUNDLE": None, "CURL_CA_BUNDLE": None})
    assert ran.rc == 0, ran.out + ran.err
    assert docs.shows(printed, ran.out), ran.out
    assert ran.out.endswith('id,name\n1,"Ann, the first"\n2,Bob\n')
    assert trino.statements[-1].sql == "SELECT id, name FROM people ORDER BY id LIMIT 2"
