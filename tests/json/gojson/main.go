// Command gojson is the reference for the JSON writer's tests: it reads a
// JSON document into a generic map with Go's encoding/json, sets "port" to
// the given integer and prints json.MarshalIndent(data, "", "  ") with no
// newline after it. A document that does not decode into a map fails with
// exit status 1. With -check it only decodes, for documents whose indented
// form would be huge.
//
// Usage:
//
//	gojson FILE PORT
//	gojson -check FILE
package main

import (
	"encoding/json"
	"fmt"
	"os"
	"strconv"
)

func main() {
	if len(os.Args) != 3 {
		fmt.Fprintln(os.Stderr, "usage: gojson FILE PORT | gojson -check FILE")
		os.Exit(2)
	}
	checkOnly := os.Args[1] == "-check"
	file, port := os.Args[1], 0
	if checkOnly {
		file = os.Args[2]
	} else {
		var err error
		if port, err = strconv.Atoi(os.Args[2]); err != nil {
			fmt.Fprintln(os.Stderr, err)
			os.Exit(2)
		}
	}
	text, err := os.ReadFile(file)
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	var data map[string]interface{}
	if err := json.Unmarshal(text, &data); err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if checkOnly {
		return
	}
	if data == nil { // the document was null
		data = map[string]interface{}{}
	}
	data["port"] = port
	out, err := json.MarshalIndent(data, "", "  ")
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(1)
	}
	if _, err := os.Stdout.Write(out); err != nil {
		os.Exit(1)
	}
}
