// Reads documents the way the agent's peers do, with Go's encoding/json, and prints for each
// whether it is accepted and what it reads as, so that the agent's own reader can be compared
// with it (tests/core/json/differential.py).
//
// Input (a file named as the only argument): cases, each a line "<mode> <length>" followed by
// that many bytes of document and a line feed. Output: one line per case,
//
//	ok <values>      the document was read
//	type <values>    read, with a value of the wrong type somewhere (the rest was read)
//	syntax <error>   refused, with Go's error text
//
// where <values> is the value read, encoded again by encoding/json: in mode "value" the document
// read into interface{} as json.Unmarshal does, in mode "first" its first value read as a
// json.Decoder reads a configuration file, and in the other modes the document read into a
// struct mirroring one of the agent's records.
package main

import (
	"bufio"
	"bytes"
	"encoding/json"
	"errors"
	"fmt"
	"io"
	"os"
	"reflect"
	"strconv"
	"strings"
)

type GeneralConfig struct {
	InstanceId          string
	ProjectId           string
	AppTask             string
	AccessKey           string
	SecretKey           string
	ClientPort          int64
	PortNum             int64
	AKSKToken           string
	RegionId            string
	ExternalService     string
	ZubFlag             bool
	DetailMonitorEnable bool
	CPU1stPctThreshold  float64 `json:"cpu_first_pct_threshold"`
	Memory1stThreshold  uint64  `json:"memory_first_threshold"`
	CPU2ndPctThreshold  float64 `json:"cpu_second_pct_threshold"`
	Memory2ndThreshold  uint64  `json:"memory_second_threshold"`
	MetadataEndpoint    string
	CaBundleFile        string
}

type HBResponse struct {
	Version     string `json:"version"`
	DownloadUrl string `json:"download_url"`
	VynConfig   string `json:"vyn_config"`
	Md5         string `json:"md5"`
}

type CmdMeta struct {
	WorkPath     string `json:"work_path"`
	Command      string `json:"command"`
	TaskID       string `json:"task_id"`
	InvocationID string `json:"invocation_id"`
}

type TaskPulled struct {
	TaskID       string  `json:"task_id"`
	InvocationID string  `json:"invocation_id"`
	Name         string  `json:"name"`
	Description  string  `json:"description"`
	Command      string  `json:"command"`
	CmdMeta      CmdMeta `json:"cmd_meta"`
	Cron         string  `json:"cron"`
	Timeout      int64   `json:"timeout"`
	Type         string  `json:"type"`
}

type PullTaskRespBody struct {
	Tasks []TaskPulled `json:"tasks"`
}

type VynEventDetail struct {
	Content      string `json:"content,omitempty"`
	GroupID      string `json:"group_id,omitempty"`
	ResourceID   string `json:"resource_id,omitempty"`
	ResourceName string `json:"resource_name"`
	EventState   string `json:"event_state"`
	EventLevel   string `json:"event_level"`
	EventUser    string `json:"event_user"`
	EventType    string `json:"event_type,omitempty"`
}

type VynEventData struct {
	EventName   string         `json:"event_name"`
	EventSource string         `json:"event_source,omitempty"`
	Time        int64          `json:"time"`
	Detail      VynEventDetail `json:"detail"`
}

type Metric struct {
	MetricName     string  `json:"metric_name"`
	MetricValue    float64 `json:"metric_value"`
	MetricPrefix   string  `json:"metric_prefix,omitempty"`
	CustomProcName string  `json:"custom_proc_name,omitempty"`
}

type InputMetric struct {
	CollectTime int64    `json:"collect_time"`
	Data        []Metric `json:"data"`
}

type DimensionType struct {
	Name  string `json:"name"`
	Value string `json:"value"`
}

type VynMetricExtraInfo struct {
	OriginMetricName string `json:"origin_metric_name"`
	MetricPrefix     string `json:"metric_prefix,omitempty"`
	MetricType       string `json:"metric_type,omitempty"`
	CustomProcName   string `json:"custom_proc_name,omitempty"`
}

type MetricType struct {
	Namespace       string              `json:"namespace"`
	Dimensions      []DimensionType     `json:"dimensions"`
	MetricName      string              `json:"metric_name"`
	MetricExtraInfo *VynMetricExtraInfo `json:"extra_info,omitempty"`
}

type VynMetricData struct {
	Metric      MetricType `json:"metric"`
	TTL         int64      `json:"ttl"`
	CollectTime int64      `json:"collect_time"`
	Value       float64    `json:"value"`
	Unit        string     `json:"unit"`
}

type Record struct {
	Time       string  `json:"time"`
	PID        int64   `json:"pid"`
	CPUPercent float64 `json:"cpu_percent"`
	Memory     uint64  `json:"memory"`
	TripType   uint64  `json:"trip_type"`
}

// Every kind of field the reading rules treat apart; the test's own record.
type ProbeInner struct {
	Name string `json:"name"`
	N    int64  `json:"n"`
}

type Probe struct {
	Name  string            `json:"name"`
	Kind  string            `json:"kind"`
	Sk    string            `json:"sk"`
	Dash  string            `json:"a-b"`
	Value int32             `json:"value"`
	Count int64             `json:"count"`
	Size  uint64            `json:"size"`
	Small uint8             `json:"small"`
	F     float64           `json:"f"`
	F32   float32           `json:"f32"`
	Flag  bool              `json:"flag"`
	List  []string          `json:"list"`
	Map   map[string]string `json:"map"`
	Inner *ProbeInner       `json:"inner,omitempty"`
	Items []ProbeInner      `json:"items"`
	Raw   interface{}       `json:"raw"`
}

// A new value of the record of each typed mode, to read a document into.
var records = map[string]func() interface{}{
	"general": func() interface{} { return &GeneralConfig{} },
	"hb":      func() interface{} { return &HBResponse{} },
	"pull":    func() interface{} { return &PullTaskRespBody{} },
	"events":  func() interface{} { return &[]VynEventData{} },
	"input":   func() interface{} { return &InputMetric{} },
	"metrics": func() interface{} { return &[]VynMetricData{} },
	"trip":    func() interface{} { return &Record{} },
	"probe":   func() interface{} { return &Probe{} },
}

// Our records keep no difference between an absent list and an empty one, so a nil slice or
// map is printed as an empty one.
func normalize(v reflect.Value) {
	switch v.Kind() {
	case reflect.Pointer, reflect.Interface:
		if !v.IsNil() {
			normalize(v.Elem())
		}
	case reflect.Struct:
		for i := 0; i < v.NumField(); i++ {
			normalize(v.Field(i))
		}
	case reflect.Slice:
		if v.IsNil() && v.CanSet() {
			v.Set(reflect.MakeSlice(v.Type(), 0, 0))
		}
		if v.Type().Elem().Kind() != reflect.Interface {
			for i := 0; i < v.Len(); i++ {
				normalize(v.Index(i))
			}
		}
	case reflect.Map:
		if v.IsNil() && v.CanSet() {
			v.Set(reflect.MakeMap(v.Type()))
		}
	}
}

func encode(v interface{}) string {
	var b bytes.Buffer
	enc := json.NewEncoder(&b)
	if err := enc.Encode(v); err != nil {
		return "unencodable " + err.Error()
	}
	return strings.TrimSuffix(b.String(), "\n")
}

func result(err error, v interface{}) string {
	var syntax *json.SyntaxError
	switch {
	case err == nil:
		return "ok " + encode(v)
	case errors.As(err, &syntax), err == io.EOF, err == io.ErrUnexpectedEOF:
		return "syntax " + err.Error()
	default:
		return "type " + encode(v)
	}
}

func read(mode string, doc []byte) string {
	switch mode {
	case "value":
		var v interface{}
		err := json.Unmarshal(doc, &v)
		return result(err, v)
	case "first":
		var v interface{}
		err := json.NewDecoder(bytes.NewReader(doc)).Decode(&v)
		return result(err, v)
	case "general":
		// Configuration files are read as their first value.
		v := records[mode]()
		err := json.NewDecoder(bytes.NewReader(doc)).Decode(v)
		normalize(reflect.ValueOf(v))
		return result(err, v)
	}
	newRecord, known := records[mode]
	if !known {
		return "unknown mode " + mode
	}
	v := newRecord()
	err := json.Unmarshal(doc, v)
	normalize(reflect.ValueOf(v))
	return result(err, v)
}

func main() {
	if len(os.Args) != 2 {
		fmt.Fprintln(os.Stderr, "usage: jsonreader CASES")
		os.Exit(2)
	}
	data, err := os.ReadFile(os.Args[1])
	if err != nil {
		fmt.Fprintln(os.Stderr, err)
		os.Exit(2)
	}
	out := bufio.NewWriter(os.Stdout)
	defer out.Flush()
	for len(data) > 0 {
		line := bytes.IndexByte(data, '\n')
		var mode string
		var length int
		if line < 0 {
			fmt.Fprintln(os.Stderr, "malformed case header")
			os.Exit(2)
		}
		header := strings.Fields(string(data[:line]))
		if len(header) != 2 {
			fmt.Fprintln(os.Stderr, "malformed case header")
			os.Exit(2)
		}
		mode = header[0]
		length, err = strconv.Atoi(header[1])
		if err != nil || line+1+length+1 > len(data) {
			fmt.Fprintln(os.Stderr, "malformed case length")
			os.Exit(2)
		}
		doc := data[line+1 : line+1+length]
		data = data[line+1+length+1:]
		fmt.Fprintln(out, read(mode, doc))
	}
}
