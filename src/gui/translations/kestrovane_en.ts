<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="en" sourcelanguage="ja">
<context>
    <name>Accessibility</name>
    <message>
        <source>オンの間、画面が自動で消えません</source>
        <translation>While on, the display does not turn off by itself</translation>
    </message>
    <message>
        <source>ログインしたときにこのアプリを起動します</source>
        <translation>Starts this app when you log in</translation>
    </message>
    <message>
        <source>すべてのモニターの情報を読み直します</source>
        <translation>Reads every monitor&apos;s information again</translation>
    </message>
    <message>
        <source>このアプリを終了します</source>
        <translation>Quits this app</translation>
    </message>
    <message>
        <source>この iPhone との組み合わせを解除します</source>
        <translation>Unpairs this phone</translation>
    </message>
    <message>
        <source>組み合わせを断り、この機器のアドレスからの要求を 1 時間受け付けません</source>
        <translation>Refuses pairing and refuses requests from this device&apos;s address for an hour</translation>
    </message>
    <message>
        <source>この iPhone との組み合わせを許可します</source>
        <translation>Allows pairing with this phone</translation>
    </message>
    <message>
        <source>この iPhone との組み合わせを断ります</source>
        <translation>Refuses pairing with this phone</translation>
    </message>
    <message>
        <source>%1 を外す</source>
        <translation>Remove %1</translation>
    </message>
</context>
<context>
    <name>MenuContent</name>
    <message>
        <source>内蔵ディスプレイ</source>
        <translation>Built-in display</translation>
    </message>
    <message>
        <source>ポート %1 は使用中のため、ポート %2 で待っています</source>
        <translation>Port %1 is in use, so this computer is waiting on port %2</translation>
    </message>
    <message>
        <source>iPhone から見つけられません: %1</source>
        <translation>Phones cannot find this computer: %1</translation>
    </message>
    <message>
        <source>（組み合わせ直しが必要）</source>
        <translation> (must pair again)</translation>
    </message>
    <message>
        <source>（このスマホの組み合わせが別の場所から使われました）</source>
        <translation> (this phone&apos;s pairing was used from elsewhere)</translation>
    </message>
</context>
<context>
    <name>MonitorControls</name>
    <message>
        <source>モニターが応答しなくなりました。更新すると再試行します</source>
        <translation>This monitor stopped answering; it is asked again at the next refresh</translation>
    </message>
    <message>
        <source>うまくいかなかった試み: 応答なし %1、空の返事 %2、チェックサム違い %3、別の返事 %4</source>
        <translation>Failed attempts: no answer %1, empty reply %2, bad checksum %3, reply to something else %4</translation>
    </message>
    <message>
        <source>このモニターへの書き込み: %1 回（起動してから）</source>
        <translation>Writes to this monitor since the helper started: %1</translation>
    </message>
    <message>
        <source>すべてのモニターの%1を、それぞれの最大に対する同じ割合にします</source>
        <translation>Sets every monitor&apos;s %1 to the same share of its own maximum</translation>
    </message>
    <message>
        <source>設定を保つ</source>
        <translation>Keep settings</translation>
    </message>
    <message>
        <source>スリープや接続し直しのあと、このアプリで最後に設定した値をモニターに書き戻します</source>
        <translation>After sleep or reconnecting, writes back the values last set through this app</translation>
    </message>
    <message>
        <source>この場面の値にします</source>
        <translation>Sets the values of this scene</translation>
    </message>
    <message>
        <source>すべてのモニター</source>
        <translation>All monitors</translation>
    </message>
    <message>
        <source>明るさ</source>
        <translation>Brightness</translation>
    </message>
    <message>
        <source>コントラスト</source>
        <translation>Contrast</translation>
    </message>
    <message>
        <source>スピーカーの音量</source>
        <translation>Speaker volume</translation>
    </message>
    <message>
        <source>入力 %1</source>
        <translation>Input %1</translation>
    </message>
    <message>
        <source>%1 の設定</source>
        <translation>Settings of %1</translation>
    </message>
    <message>
        <source>入力</source>
        <translation>Input</translation>
    </message>
    <message>
        <source>モニターの%1を変えます</source>
        <translation>Changes the monitor&apos;s %1</translation>
    </message>
    <message>
        <source>モニターが映す入力を選びます</source>
        <translation>Chooses the input the monitor shows</translation>
    </message>
    <message>
        <source>このコンピューターに戻す</source>
        <translation>Switch back to this computer</translation>
    </message>
    <message>
        <source>モニターの入力をこのコンピューターのものに切り替えます</source>
        <translation>Switches the monitor to this computer&apos;s input</translation>
    </message>
    <message>
        <source>このコンピューターの音量</source>
        <translation>This computer&apos;s volume</translation>
    </message>
    <message>
        <source>このコンピューターの出力の音量を変えます</source>
        <translation>Changes the volume of this computer&apos;s sound output</translation>
    </message>
    <message>
        <source>消音</source>
        <translation>Mute</translation>
    </message>
    <message>
        <source>このコンピューターを消音</source>
        <translation>Mute this computer</translation>
    </message>
    <message>
        <source>このコンピューターの出力を消音します</source>
        <translation>Mutes this computer&apos;s sound output</translation>
    </message>
    <message>
        <source>次の予定: %1 に「%2」</source>
        <translation>Next: “%2” at %1</translation>
    </message>
    <message>
        <source>場面を編集…</source>
        <translation>Edit scenes…</translation>
    </message>
    <message>
        <source>場面の値、名前を変えたり削除したりします。モニターには書き込みません</source>
        <translation>Changes a scene&apos;s values or name, or deletes it; writes nothing to the monitors</translation>
    </message>
    <message>
        <source>予定…</source>
        <translation>Schedule…</translation>
    </message>
    <message>
        <source>決まった時刻や日の出・日の入りに場面を使う予定</source>
        <translation>Rules that apply a scene at a set time, or at sunrise or sunset</translation>
    </message>
</context>
<context>
    <name>PairView</name>
    <message>
        <source>別の要求に変わりました。数字を確かめ直してください。</source>
        <translation>The request has changed. Check the number again.</translation>
    </message>
    <message>
        <source>1 時間ブロック</source>
        <translation>Block for an Hour</translation>
    </message>
    <message>
        <source>許可せず、この機器のアドレスからの組み合わせの要求を 1 時間受け付けません</source>
        <translation>Don&apos;t allow, and refuse pairing requests from this device&apos;s address for an hour</translation>
    </message>
    <message>
        <source>%1 からの組み合わせの要求が続いたため、%2 分間受け付けません。</source>
        <translation>Pairing requests from %1 kept coming, so none from there are taken for %2 minutes.</translation>
    </message>
    <message>
        <source>確認の数字</source>
        <translation>Confirmation number</translation>
    </message>
</context>
<context>
    <name>SystemText</name>
    <message>
        <source>iPhone からの操作を待っています</source>
        <translation>Waiting for your phone</translation>
    </message>
    <message>
        <source>準備中</source>
        <translation>Getting ready</translation>
    </message>
    <message>
        <source>モニター</source>
        <translation>Monitors</translation>
    </message>
    <message>
        <source>外部モニターが見つかりません</source>
        <translation>No external monitor found</translation>
    </message>
    <message>
        <source>組み合わせた iPhone</source>
        <translation>Paired phones</translation>
    </message>
    <message>
        <source>まだありません。iPhone のアプリを開いてください。</source>
        <translation>None yet. Open the remote on your phone.</translation>
    </message>
    <message>
        <source>外す</source>
        <translation>Remove</translation>
    </message>
    <message>
        <source>画面を自動で消さない</source>
        <translation>Keep the display awake</translation>
    </message>
    <message>
        <source>ログイン時に起動</source>
        <translation>Start at login</translation>
    </message>
    <message>
        <source>モニターを読み直す</source>
        <translation>Read monitors again</translation>
    </message>
    <message>
        <source>終了</source>
        <translation>Quit</translation>
    </message>
    <message>
        <source>iPhone の追加</source>
        <translation>Add a phone</translation>
    </message>
    <message>
        <source>「%1」が接続を求めています</source>
        <translation>“%1” wants to connect</translation>
    </message>
    <message>
        <source>iPhone に出ている数字と同じなら「許可」を押してください。</source>
        <translation>If your phone shows this number, press “Allow”.</translation>
    </message>
    <message>
        <source>許可しない</source>
        <translation>Don&apos;t Allow</translation>
    </message>
    <message>
        <source>許可</source>
        <translation>Allow</translation>
    </message>
    <message>
        <source>iPhone のアプリを開くと、ここに確認の数字が出ます。</source>
        <translation>Open the remote on your phone and the confirmation number appears here.</translation>
    </message>
</context>
<context>
    <name>DiscoveryText</name>
    <message>
        <source>%1 が DDC/CI に応答しません。モニターのメニューで DDC/CI をオンにしてください。</source>
        <translation>%1 does not answer DDC/CI. Turn DDC/CI on in the monitor&apos;s menu.</translation>
    </message>
    <message>
        <source>%1 を開く権限がありません。ユーザーを i2c グループに追加するか、パッケージの udev ルールをインストールして、ログインし直してください。</source>
        <translation>No permission to open %1. Add your user to the i2c group or install the package&apos;s udev rule, then log in again.</translation>
    </message>
    <message>
        <source>/dev/i2c-* がありません。i2c-dev モジュールを読み込んでください (modprobe i2c-dev)。</source>
        <translation>There is no /dev/i2c-*. Load the i2c-dev module (modprobe i2c-dev).</translation>
    </message>
    <message>
        <source>ディスプレイの接続端子が見つかりません。</source>
        <translation>No display connectors were found.</translation>
    </message>
    <message>
        <source>DDC/CI に対応したモニターが接続されていません。</source>
        <translation>No monitor that supports DDC/CI is connected.</translation>
    </message>
    <message>
        <source>まだ登録していません。</source>
        <translation>Not registered yet.</translation>
    </message>
    <message>
        <source>登録しています。</source>
        <translation>Registering.</translation>
    </message>
    <message>
        <source>avahi-daemon がホスト名を登録し終えるのを待っています。</source>
        <translation>Waiting for avahi-daemon to finish registering the host name.</translation>
    </message>
    <message>
        <source>ネットワーク上にこのホスト名がもう一つあります。avahi-daemon が別の名前にするのを待っています。</source>
        <translation>Another computer on the network has this host name. Waiting for avahi-daemon to choose another.</translation>
    </message>
    <message>
        <source>avahi-daemon が動いていません。起動すれば自動で登録します。</source>
        <translation>avahi-daemon is not running. Registration follows by itself once it starts.</translation>
    </message>
    <message>
        <source>avahi-daemon でエラーが起きました。</source>
        <translation>avahi-daemon reported an error.</translation>
    </message>
    <message>
        <source>DNS-SD への登録に失敗しました。</source>
        <translation>Registering with DNS-SD failed.</translation>
    </message>
    <message>
        <source>同じ名前のサービスがあるため、別の名前で登録し直しています。</source>
        <translation>A service of the same name exists; registering again under another name.</translation>
    </message>
    <message>
        <source>システムの D-Bus につながらないため、avahi-daemon を使えません。</source>
        <translation>The system D-Bus is not available, so avahi-daemon cannot be reached.</translation>
    </message>
    <message>
        <source>登録を取り下げました。</source>
        <translation>Registration withdrawn.</translation>
    </message>
    <message>
        <source>DNS-SD に登録されていません。</source>
        <translation>Not registered with DNS-SD.</translation>
    </message>
</context>
<context>
    <name>PageLink</name>
    <message>
        <source>スマートフォンのブラウザーで開く</source>
        <translation>Open in your phone&apos;s browser</translation>
    </message>
</context>
<context>
    <name>SceneEditor</name>
    <message>
        <source>明るさ</source>
        <translation>Brightness</translation>
    </message>
    <message>
        <source>コントラスト</source>
        <translation>Contrast</translation>
    </message>
    <message>
        <source>スピーカーの音量</source>
        <translation>Speaker volume</translation>
    </message>
    <message>
        <source>シャープネス</source>
        <translation>Sharpness</translation>
    </message>
    <message>
        <source>色の設定</source>
        <translation>Colour preset</translation>
    </message>
    <message>
        <source>画質モード</source>
        <translation>Picture mode</translation>
    </message>
    <message>
        <source>入力</source>
        <translation>Input</translation>
    </message>
    <message>
        <source>場面の編集</source>
        <translation>Edit scenes</translation>
    </message>
    <message>
        <source>編集する場面</source>
        <translation>Scene to edit</translation>
    </message>
    <message>
        <source>場面</source>
        <translation>Scene</translation>
    </message>
    <message>
        <source>場面の名前</source>
        <translation>Scene name</translation>
    </message>
    <message>
        <source>名前</source>
        <translation>Name</translation>
    </message>
    <message>
        <source>このコンピューター</source>
        <translation>This computer</translation>
    </message>
    <message>
        <source>変えない</source>
        <translation>Leave as it is</translation>
    </message>
    <message>
        <source>このコンピューターの音量</source>
        <translation>This computer&apos;s volume</translation>
    </message>
    <message>
        <source>音量</source>
        <translation>Volume</translation>
    </message>
    <message>
        <source>消音する</source>
        <translation>Mute</translation>
    </message>
    <message>
        <source>消音しない</source>
        <translation>Do not mute</translation>
    </message>
    <message>
        <source>このコンピューターの消音</source>
        <translation>This computer&apos;s mute</translation>
    </message>
    <message>
        <source>消音</source>
        <translation>Mute</translation>
    </message>
    <message>
        <source>保存や削除ができなかった理由</source>
        <translation>Why saving or deleting did not work</translation>
    </message>
    <message>
        <source>削除</source>
        <translation>Delete</translation>
    </message>
    <message>
        <source>この場面を削除します</source>
        <translation>Deletes this scene</translation>
    </message>
    <message>
        <source>保存</source>
        <translation>Save</translation>
    </message>
    <message>
        <source>場面を保存します。モニターには書き込みません</source>
        <translation>Saves the scene; writes nothing to the monitors</translation>
    </message>
    <message>
        <source>閉じる</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>%1（つながっていません）</source>
        <translation>%1 (not connected)</translation>
    </message>
    <message>
        <source>保存しました</source>
        <translation>Saved</translation>
    </message>
</context>
<context>
    <name>ScheduleEditor</name>
    <message>
        <source>日</source>
        <translation>Sun</translation>
    </message>
    <message>
        <source>月</source>
        <translation>Mon</translation>
    </message>
    <message>
        <source>火</source>
        <translation>Tue</translation>
    </message>
    <message>
        <source>水</source>
        <translation>Wed</translation>
    </message>
    <message>
        <source>木</source>
        <translation>Thu</translation>
    </message>
    <message>
        <source>金</source>
        <translation>Fri</translation>
    </message>
    <message>
        <source>土</source>
        <translation>Sat</translation>
    </message>
    <message>
        <source>毎日</source>
        <translation>Every day</translation>
    </message>
    <message>
        <source>日の出</source>
        <translation>Sunrise</translation>
    </message>
    <message>
        <source>日の入り</source>
        <translation>Sunset</translation>
    </message>
    <message>
        <source>%1の%2分%3</source>
        <translation>%2 min %3 %1</translation>
    </message>
    <message>
        <source>前</source>
        <translation>before</translation>
    </message>
    <message>
        <source>後</source>
        <translation>after</translation>
    </message>
    <message>
        <source>%1 %2 →「%3」</source>
        <translation>%1 %2 → “%3”</translation>
    </message>
    <message>
        <source>予定</source>
        <translation>Schedule</translation>
    </message>
    <message>
        <source>予定の一覧</source>
        <translation>Schedule rules</translation>
    </message>
    <message>
        <source>選んだ予定を削除</source>
        <translation>Delete the chosen rule</translation>
    </message>
    <message>
        <source>予定を追加</source>
        <translation>Add a rule</translation>
    </message>
    <message>
        <source>場面</source>
        <translation>Scene</translation>
    </message>
    <message>
        <source>時刻</source>
        <translation>Time</translation>
    </message>
    <message>
        <source>いつ</source>
        <translation>When</translation>
    </message>
    <message>
        <source> 分</source>
        <translation> min</translation>
    </message>
    <message>
        <source>日の出や日の入りより前は負、後は正の分</source>
        <translation>Minutes before sunrise or sunset are negative, after are positive</translation>
    </message>
    <message>
        <source>ずらす</source>
        <translation>Shift</translation>
    </message>
    <message>
        <source>曜日</source>
        <translation>Days</translation>
    </message>
    <message>
        <source>追加</source>
        <translation>Add</translation>
    </message>
    <message>
        <source>日の出と日の入りの場所</source>
        <translation>Place for sunrise and sunset</translation>
    </message>
    <message>
        <source>場所を指定する（指定しないときはタイムゾーンから）</source>
        <translation>Set a place (otherwise from the time zone)</translation>
    </message>
    <message>
        <source>緯度（北が正）</source>
        <translation>Latitude (north positive)</translation>
    </message>
    <message>
        <source>経度（東が正）</source>
        <translation>Longitude (east positive)</translation>
    </message>
    <message>
        <source>場所を保存</source>
        <translation>Save the place</translation>
    </message>
    <message>
        <source>閉じる</source>
        <translation>Close</translation>
    </message>
    <message>
        <source>場所を保存しました</source>
        <translation>Place saved</translation>
    </message>
</context>
<context>
    <name>MqttSettings</name>
    <message>
        <source>ホームオートメーション (MQTT) に公開する</source>
        <translation>Publish to home automation (MQTT)</translation>
    </message>
    <message>
        <source>ブローカーのアドレス</source>
        <translation>Broker address</translation>
    </message>
    <message>
        <source>接続: %1</source>
        <translation>Connection: %1</translation>
    </message>
    <message>
        <source>オフ</source>
        <translation>Off</translation>
    </message>
    <message>
        <source>このアドレスは使えません: %1</source>
        <translation>This address cannot be used: %1</translation>
    </message>
</context>
</TS>
