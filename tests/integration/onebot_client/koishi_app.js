// A Koishi app with the OneBot adapter, as a user of ruda would write it: it connects to ruda's
// forward WebSocket server and answers "ping" with "pong" in groups and private chats.
//   node koishi_app.js ENDPOINT SELF_ID TOKEN
// Lines on stdout: "online" once the bot is up, "got <content>" per message it sees.
const { App } = require('koishi')
const adapter = require('koishi-plugin-adapter-onebot')
const http = require('@koishijs/plugin-http')

const [endpoint, selfId, token] = process.argv.slice(2)
const app = new App()
// The adapter's requests go through the http service, which a bare App does not load.
app.plugin(http.default ?? http)
app.plugin(adapter.default ?? adapter, { protocol: 'ws', endpoint, selfId, token })
app.middleware((session, next) => {
  const content = (session.stripped && session.stripped.content) || session.content
  console.log(`got ${content}`)
  if (content.trim() === 'ping') return session.send('pong')
  return next()
})
app.on('login-updated', (session) => {
  if (session.bot && session.bot.status === 1) console.log('online')
})
process.on('SIGTERM', () => app.stop().finally(() => process.exit(0)))
app.start()
